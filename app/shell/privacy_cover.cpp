#include "shell/privacy_cover.h"

#include "shell/gaussian_blur.h"
#include "shell/theme.h"

#include <QPainter>

PrivacyCover::PrivacyCover(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("privacyCover"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    hide();
}

void PrivacyCover::capture(QWidget* content)
{
    const QImage picture = content->grab().toImage();
    const double ratio = picture.devicePixelRatio();
    const double sigma = kSigma * ratio; // the grab is in device pixels
    // A blur this wide loses nothing when done at half size: the 2×2 averaging and the smooth
    // enlargement add well under 1 % to sigma, and it takes a quarter of the time.
    if (sigma >= 8.0 && picture.width() >= 4 && picture.height() >= 4) {
        const QImage half = picture.scaled(picture.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        m_blurred =
            gaussianBlurred(half, sigma / 2.0).scaled(picture.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else {
        m_blurred = gaussianBlurred(picture, sigma);
    }
    m_blurred.setDevicePixelRatio(ratio);
    update();
}

void PrivacyCover::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (m_blurred.isNull())
        painter.fillRect(rect(), Theme::scheme().surface); // never the sharp content
    else
        painter.drawImage(rect(), m_blurred);
    QColor tint(Qt::black);
    tint.setAlphaF(float(kTintOpacity));
    painter.fillRect(rect(), tint);
}
