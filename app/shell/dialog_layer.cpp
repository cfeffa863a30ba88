/*
 * Lays a dimmed, click-catching layer over its host and draws the card on which the dialog, made
 * its child, sits. Geometry goes through relayout, which runs on construction, on animation steps
 * and when the dialog's content asks for a new layout, and takes the card from cardRect. Painting
 * reads the card back from the dialog's geometry, so the two stay together, and m_progress drives
 * the dimming, the shadow and a sheet's slide.
 */
#include "shell/dialog_layer.h"

#include "shell/navigator.h"
#include "shell/theme.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>

namespace {

// Room the card leaves free along the window's edges.
constexpr int kSideMargin = 16;
constexpr int kEdgeMargin = 24;
constexpr int kSheetMaxWidth = 640;
constexpr double kScrimOpacity = 0.32;

} // namespace

DialogLayer::DialogLayer(Dialog* dialog, QWidget* host)
    : QWidget(host)
    , m_dialog(dialog)
{
    setObjectName(QStringLiteral("dialogLayer"));
    setAttribute(Qt::WA_NoSystemBackground);
    // The layer now owns the dialog, and the dialog's geometry is in the layer's coordinates.
    dialog->setParent(this);
    dialog->setAutoFillBackground(false);
    dialog->installEventFilter(this);
    relayout();
}

QRect DialogLayer::cardRect() const
{
    const QRect area = rect();
    const bool sheet = m_dialog->placement() == Dialog::Placement::BottomSheet;
    const int availableWidth = std::max(0, area.width() - 2 * kSideMargin);
    const int availableHeight = std::max(0, area.height() - 2 * kEdgeMargin);
    const QSize hint = m_dialog->sizeHint().expandedTo(m_dialog->minimumSizeHint());
    const QSizePolicy policy = m_dialog->sizePolicy();

    // The lower bound of the clamp is capped by the room too: with 268 pixels available, a minimum
    // width of 320 and no maximum set, both bounds become 268, so the card shrinks instead of the
    // bounds crossing.
    int width = 0;
    if (sheet)
        width = std::min({area.width(), kSheetMaxWidth, m_dialog->maximumWidth()});
    else if (policy.horizontalPolicy() & QSizePolicy::ExpandFlag)
        width = std::min(availableWidth, m_dialog->maximumWidth());
    else
        width = std::clamp(hint.width(), std::min(m_dialog->minimumWidth(), availableWidth),
                           std::min(availableWidth, m_dialog->maximumWidth()));

    // Needs the final width, since wrapped text grows taller as it gets narrower; a negative
    // answer means no preference and falls back to the hint.
    int height = m_dialog->hasHeightForWidth() ? m_dialog->heightForWidth(width) : hint.height();
    if (height < 0)
        height = hint.height();
    const int maximumHeight = sheet ? int(area.height() * 0.9) : availableHeight;
    if (!sheet && (policy.verticalPolicy() & QSizePolicy::ExpandFlag))
        height = maximumHeight;
    height = std::clamp(height, std::min(m_dialog->minimumHeight(), maximumHeight),
                        std::min(maximumHeight, m_dialog->maximumHeight()));

    if (sheet)
        return QRect((area.width() - width) / 2, area.height() - height, width, height);
    return QRect((area.width() - width) / 2, (area.height() - height) / 2, width, height);
}

void DialogLayer::relayout()
{
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    QRect card = cardRect();
    // A sheet 400 pixels high at progress 0.25 sits 300 pixels below its final place.
    if (m_dialog->placement() == Dialog::Placement::BottomSheet && m_progress < 1.0)
        card.translate(0, int((1.0 - m_progress) * card.height()));
    m_dialog->setGeometry(card);
    update();
}

void DialogLayer::animateIn()
{
    // Progress stays at 1.0 here, so the dialog stands finished at once.
    if (!window()->isVisible() || window()->isMinimized())
        return;
    m_animation = new QVariantAnimation(this);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(m_dialog->placement() == Dialog::Placement::BottomSheet ? 180 : 120);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_progress = value.toDouble();
        relayout();
    });
    m_progress = 0.0;
    relayout();
    m_animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void DialogLayer::paintEvent(QPaintEvent*)
{
    const Theme::Scheme& scheme = Theme::scheme();
    QPainter painter(this);
    QColor scrim = scheme.scrim;
    scrim.setAlphaF(float(kScrimOpacity * m_progress));
    painter.fillRect(rect(), scrim);

    const QRectF card = m_dialog->geometry();
    const bool sheet = m_dialog->placement() == Dialog::Placement::BottomSheet;
    const double radius = Theme::kRadiusXl;
    painter.setRenderHint(QPainter::Antialiasing);

    // A soft shadow: a few widening, fading outlines under the card.
    painter.setPen(Qt::NoPen);
    // These are filled shapes, so they add up towards the card: the alpha falls from 0.035 at i =
    // 1 to about 0.004 at i = 8, and the shift by 2 makes the shadow heavier below.
    for (int i = 1; i <= 8; ++i) {
        QColor shade = scheme.shadow;
        shade.setAlphaF(float(0.035 * m_progress * (9 - i) / 8.0));
        painter.setBrush(shade);
        painter.drawRoundedRect(card.adjusted(-i, -i + 2, i, i + 2), radius + i, radius + i);
    }

    QPainterPath shape;
    if (sheet) {
        // The rounded shape reaches one radius below the card and is cut off at its edge, which
        // leaves the top corners round and the bottom ones square.
        shape.addRoundedRect(card.adjusted(0, 0, 0, radius), radius, radius);
        shape = shape.intersected([&card] {
            QPainterPath clip;
            clip.addRect(card);
            return clip;
        }());
    } else {
        shape.addRoundedRect(card, radius, radius);
    }
    painter.setBrush(sheet ? scheme.surfaceContainerLow : scheme.surfaceContainerHigh);
    painter.drawPath(shape);

    if (sheet) {
        // The handle that says "this came up from the bottom".
        QColor handle = scheme.onSurfaceVariant;
        handle.setAlphaF(0.4f);
        painter.setBrush(handle);
        painter.drawRoundedRect(QRectF(card.center().x() - 16, card.top() + 10, 32, 4), 2, 2);
    }
}

void DialogLayer::mousePressEvent(QMouseEvent* event)
{
    // Both press and release must miss the card, so a drag that starts on the dialog and ends
    // beside it does not dismiss it.
    m_pressedOutside = !m_dialog->geometry().contains(event->position().toPoint());
    event->accept();
}

void DialogLayer::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    const bool outside = !m_dialog->geometry().contains(event->position().toPoint());
    if (m_pressedOutside && outside && m_dialog->dismissOnOutsideClick())
        m_dialog->reject();
    m_pressedOutside = false;
}

void DialogLayer::wheelEvent(QWheelEvent* event)
{
    event->accept(); // the page below does not scroll under a dialog
}

bool DialogLayer::eventFilter(QObject* watched, QEvent* event)
{
    // No layout manages the dialog, so a change in its content's size is followed here; the event
    // still goes on to the dialog.
    if (watched == m_dialog && event->type() == QEvent::LayoutRequest)
        relayout();
    return QWidget::eventFilter(watched, event);
}
