#include "shell/drawn_icon_engine.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <array>
#include <map>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// The drawing of each icon, in the order of Theme::Icon (Warning is the last of them): icons/<name>.svg,
// black strokes 2 units wide with round caps and joins on a 24×24 view box. Qt's SVG renderer draws an
// arc exactly only within a quarter of its circle and keeps a rect's corner radius in whole percents
// of its size, so the drawings split their arcs at the quarter circles and draw rounded boxes as paths.
constexpr std::array<const char*, int(Theme::Icon::Warning) + 1> kIconFiles = {
    "add",
    "api",
    "back",
    "category",
    "check",
    "check_circle",
    "clear",
    "close",
    "cloud_download",
    "copy",
    "delete",
    "download",
    "edit",
    "expand_more",
    "file",
    "fingerprint",
    "folder",
    "generate",
    "key",
    "library_add",
    "lock",
    "logout",
    "qr_code",
    "rule_folder",
    "search",
    "settings",
    "shield",
    "sync",
    "timer",
    "upload_file",
    "visibility",
    "visibility_off",
    "warning",
};

const QString kApplicationMark = u":/vz/icons/app_mark.svg"_s;

// A renderer keeps its parsed drawing; it is not to be shared between threads, so each thread
// parses a drawing once for itself.
QSvgRenderer& rendererFor(const QString& resource)
{
    thread_local std::map<QString, std::unique_ptr<QSvgRenderer>> renderers;
    std::unique_ptr<QSvgRenderer>& renderer = renderers[resource];
    if (!renderer)
        renderer = std::make_unique<QSvgRenderer>(resource);
    return *renderer;
}

// Draws the drawing in `resource` on the 24×24 grid of the painter's current transformation, every
// stroke in `colour`: rendered black into an image of the pixels it covers on the device, then
// tinted by keeping the image's coverage and taking the colour. A faded colour fades the whole icon
// evenly, where strokes cross too.
void drawTinted(QPainter& painter, const QString& resource, const QColor& colour)
{
    const QRectF grid(0, 0, 24, 24);
    const QTransform toDevice = painter.deviceTransform();
    const QRectF onDevice = toDevice.mapRect(grid);
    const QRect pixels = onDevice.toAlignedRect();
    if (pixels.isEmpty())
        return;
    // Scaled and moved only (an icon's usual place): rendered exactly where it lands, pixel for pixel.
    // Turned or mirrored: rendered at about the size it lands at, then transformed.
    const bool upright = toDevice.type() <= QTransform::TxScale && toDevice.m11() > 0 && toDevice.m22() > 0;

    QImage image(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter inImage(&image);
        rendererFor(resource).render(&inImage, upright ? onDevice.translated(-pixels.topLeft()) : QRectF(image.rect()));
        inImage.setCompositionMode(QPainter::CompositionMode_SourceIn);
        inImage.fillRect(image.rect(), colour);
    }

    painter.save();
    if (upright) {
        // The transformation the device adds under the painter's own (the pixel ratio, a widget's
        // offset in its window) is undone so that the image's pixels are the device's.
        const QTransform underWorld = painter.worldTransform().inverted() * toDevice;
        painter.setWorldTransform(QTransform::fromTranslate(pixels.x(), pixels.y()) * underWorld.inverted());
        painter.drawImage(QPointF(0, 0), image);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(grid, image);
    }
    painter.restore();
}

} // namespace

DrawnIconEngine::DrawnIconEngine(Theme::Icon icon, QColor colour)
    : m_icon(icon)
    , m_colour(std::move(colour))
{
}

void DrawnIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State)
{
    QColor colour = m_colour;
    if (mode == QIcon::Disabled)
        colour.setAlphaF(colour.alphaF() * 0.38f);
    painter->save();
    const double side = std::min(rect.width(), rect.height());
    painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
    painter->scale(side / 24.0, side / 24.0);
    draw(*painter, m_icon, colour);
    painter->restore();
}

QPixmap DrawnIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state)
{
    return scaledPixmap(size, mode, state, 1.0);
}

// QIcon asks for `size` in device pixels already (the logical size times `scale`): the drawing fills
// exactly that many, and the pixmap is marked for the scale it is shown at.
QPixmap DrawnIconEngine::scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale)
{
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    }
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

QIconEngine* DrawnIconEngine::clone() const
{
    return new DrawnIconEngine(m_icon, m_colour);
}

void DrawnIconEngine::draw(QPainter& painter, Theme::Icon icon, const QColor& colour)
{
    drawTinted(painter, resourcePath(icon), colour);
}

void DrawnIconEngine::drawApplicationMark(QPainter& painter, const QColor& colour)
{
    drawTinted(painter, kApplicationMark, colour);
}

QString DrawnIconEngine::applicationMarkPath()
{
    return kApplicationMark;
}

QString DrawnIconEngine::resourcePath(Theme::Icon icon)
{
    return u":/vz/icons/%1.svg"_s.arg(QString::fromLatin1(kIconFiles.at(size_t(icon))));
}
