#include "shell/drawn_icon_engine.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <numbers>

namespace {

QPointF onCircle(QPointF centre, double radius, double degrees)
{
    const double a = degrees * std::numbers::pi / 180.0;
    return {centre.x() + radius * std::cos(a), centre.y() - radius * std::sin(a)};
}

// An arc from `startDegrees` sweeping `sweepDegrees` (counter-clockwise positive, 0 at three o'clock).
QPainterPath arc(QPointF centre, double radius, double startDegrees, double sweepDegrees)
{
    QPainterPath path;
    const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    path.arcMoveTo(box, startDegrees);
    path.arcTo(box, startDegrees, sweepDegrees);
    return path;
}

// An arrow head at the end of an arc, pointing along its direction of travel.
QPainterPath arcHead(QPointF centre, double radius, double endDegrees, double sweepSign)
{
    const QPointF tip = onCircle(centre, radius, endDegrees);
    const double travel = (endDegrees + sweepSign * 90.0) * std::numbers::pi / 180.0;
    const QPointF direction(std::cos(travel), -std::sin(travel));
    const QPointF normal(-direction.y(), direction.x());
    QPainterPath path;
    path.moveTo(tip - direction * 3.2 + normal * 3.2);
    path.lineTo(tip);
    path.lineTo(tip - direction * 3.2 - normal * 3.2);
    return path;
}

QPainterPath eye()
{
    QPainterPath path;
    path.moveTo(2.5, 12);
    path.cubicTo(5, 7, 8.5, 5, 12, 5);
    path.cubicTo(15.5, 5, 19, 7, 21.5, 12);
    path.cubicTo(19, 17, 15.5, 19, 12, 19);
    path.cubicTo(8.5, 19, 5, 17, 2.5, 12);
    path.closeSubpath();
    path.addEllipse(QPointF(12, 12), 3.2, 3.2);
    return path;
}

QPainterPath gear()
{
    const QPointF c(12, 12);
    QPainterPath path;
    constexpr int teeth = 8;
    for (int k = 0; k < teeth; ++k) {
        const double a = k * 360.0 / teeth;
        const QPointF points[] = {onCircle(c, 7.2, a - 15), onCircle(c, 9.6, a - 9), onCircle(c, 9.6, a + 9),
                                  onCircle(c, 7.2, a + 15)};
        if (k == 0)
            path.moveTo(points[0]);
        else
            path.lineTo(points[0]);
        for (int i = 1; i < 4; ++i)
            path.lineTo(points[i]);
    }
    path.closeSubpath();
    path.addEllipse(c, 3, 3);
    return path;
}

// A sheet of paper with its top right corner folded over.
QPainterPath sheet()
{
    QPainterPath path;
    path.moveTo(6, 3);
    path.lineTo(14, 3);
    path.lineTo(19, 8);
    path.lineTo(19, 21);
    path.lineTo(6, 21);
    path.closeSubpath();
    path.moveTo(14, 3);
    path.lineTo(14, 8);
    path.lineTo(19, 8);
    return path;
}

QPainterPath folder()
{
    QPainterPath path;
    path.moveTo(3, 19);
    path.lineTo(3, 5);
    path.lineTo(9, 5);
    path.lineTo(11, 7);
    path.lineTo(21, 7);
    path.lineTo(21, 19);
    path.closeSubpath();
    return path;
}

QPainterPath cloud()
{
    QPainterPath left, top, right, base;
    left.addEllipse(QPointF(7.5, 14), 4.5, 4.5);
    top.addEllipse(QPointF(12.5, 10), 5.5, 5.5);
    right.addEllipse(QPointF(17.5, 14), 4.5, 4.5);
    base.addRect(QRectF(7.5, 12, 10, 6.5));
    return left.united(top).united(right).united(base).simplified();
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
    painter->setRenderHint(QPainter::Antialiasing);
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

QPixmap DrawnIconEngine::scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale)
{
    QPixmap pixmap(size * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
}

QPainterPath DrawnIconEngine::shieldPath(const QRectF& box)
{
    auto at = [&box](double x, double y) { return QPointF(box.left() + x * box.width(), box.top() + y * box.height()); };
    QPainterPath path;
    path.moveTo(at(0.5, 0));
    path.lineTo(at(1, 0.16));
    path.lineTo(at(1, 0.45));
    path.cubicTo(at(1, 0.7), at(0.79, 0.905), at(0.5, 1));
    path.cubicTo(at(0.21, 0.905), at(0, 0.7), at(0, 0.45));
    path.lineTo(at(0, 0.16));
    path.closeSubpath();
    return path;
}

QIconEngine* DrawnIconEngine::clone() const
{
    return new DrawnIconEngine(m_icon, m_colour);
}

void DrawnIconEngine::draw(QPainter& p, Theme::Icon icon, const QColor& colour)
{
    using Theme::Icon;
    QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    auto line = [&p](double x1, double y1, double x2, double y2) { p.drawLine(QPointF(x1, y1), QPointF(x2, y2)); };
    auto dot = [&p, &colour](double x, double y, double r) {
        p.save();
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(x, y), r, r);
        p.restore();
    };

    switch (icon) {
    case Icon::Add:
        line(12, 5, 12, 19);
        line(5, 12, 19, 12);
        break;
    case Icon::Api:
        line(8, 7, 3, 12);
        line(3, 12, 8, 17);
        line(16, 7, 21, 12);
        line(21, 12, 16, 17);
        line(14, 5, 10, 19);
        break;
    case Icon::Back:
        line(19, 12, 5, 12);
        line(11, 6, 5, 12);
        line(5, 12, 11, 18);
        break;
    case Icon::Category: {
        QPainterPath triangle;
        triangle.moveTo(12, 3.5);
        triangle.lineTo(16.5, 10.5);
        triangle.lineTo(7.5, 10.5);
        triangle.closeSubpath();
        p.drawPath(triangle);
        p.drawEllipse(QPointF(7.5, 17), 3.5, 3.5);
        p.drawRoundedRect(QRectF(13.5, 13.5, 7, 7), 1, 1);
        break;
    }
    case Icon::Check:
        line(5, 12.5, 10, 17.5);
        line(10, 17.5, 19, 7.5);
        break;
    case Icon::CheckCircle:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        line(7.5, 12.5, 10.5, 15.5);
        line(10.5, 15.5, 16.5, 9);
        break;
    case Icon::Clear:
    case Icon::Close:
        line(6.5, 6.5, 17.5, 17.5);
        line(17.5, 6.5, 6.5, 17.5);
        break;
    case Icon::CloudDownload:
        p.drawPath(cloud());
        line(12.5, 10.5, 12.5, 16);
        line(10, 13.5, 12.5, 16);
        line(12.5, 16, 15, 13.5);
        break;
    case Icon::Copy: {
        p.drawRoundedRect(QRectF(8.5, 7.5, 11, 13.5), 2, 2);
        QPainterPath back;
        back.moveTo(5, 16.5);
        back.lineTo(5, 5);
        back.quadTo(5, 3, 7, 3);
        back.lineTo(15, 3);
        p.drawPath(back);
        break;
    }
    case Icon::Delete: {
        line(4, 6.5, 20, 6.5);
        QPainterPath handle;
        handle.moveTo(9, 6.5);
        handle.lineTo(9, 4);
        handle.lineTo(15, 4);
        handle.lineTo(15, 6.5);
        p.drawPath(handle);
        QPainterPath body;
        body.moveTo(6, 6.5);
        body.lineTo(7, 20);
        body.lineTo(17, 20);
        body.lineTo(18, 6.5);
        p.drawPath(body);
        line(10, 10.5, 10, 16);
        line(14, 10.5, 14, 16);
        break;
    }
    case Icon::Download:
        line(12, 4, 12, 15);
        line(7, 10, 12, 15);
        line(12, 15, 17, 10);
        line(5, 20, 19, 20);
        break;
    case Icon::Edit: {
        QPainterPath pencil;
        pencil.moveTo(4, 20);
        pencil.lineTo(4.5, 16);
        pencil.lineTo(15.5, 5);
        pencil.lineTo(19, 8.5);
        pencil.lineTo(8, 19.5);
        pencil.closeSubpath();
        p.drawPath(pencil);
        line(13, 7.5, 16.5, 11);
        break;
    }
    case Icon::ExpandMore:
        line(7, 9.5, 12, 14.5);
        line(12, 14.5, 17, 9.5);
        break;
    case Icon::File:
        p.drawPath(sheet());
        line(9, 13, 16, 13);
        line(9, 17, 16, 17);
        break;
    case Icon::Fingerprint: {
        const QPointF c(12, 13);
        p.drawPath(arc(c, 9, 35, 110));
        p.drawPath(arc(c, 6.5, -25, 230));
        p.drawPath(arc(c, 4, 195, -225));
        QPainterPath inner = arc(c, 1.5, 180, -180);
        inner.lineTo(13.5, 19.5);
        p.drawPath(inner);
        line(10.5, 13, 10.5, 16.5);
        line(16, 15, 16, 18.5);
        line(5.7, 16, 6.4, 18);
        break;
    }
    case Icon::Folder:
        p.drawPath(folder());
        break;
    case Icon::Generate: {
        // A wand with sparkles: "make one up for me".
        line(4.5, 19.5, 14.5, 9.5);
        p.save();
        QPen tip = p.pen();
        tip.setWidthF(3.2);
        p.setPen(tip);
        line(14.5, 9.5, 16.5, 7.5);
        p.restore();
        auto sparkle = [&line](double x, double y, double r) {
            line(x - r, y, x + r, y);
            line(x, y - r, x, y + r);
        };
        sparkle(19, 4.5, 2.2);
        sparkle(20, 12, 1.6);
        sparkle(11.5, 4, 1.6);
        break;
    }
    case Icon::Key:
        p.drawEllipse(QPointF(7.5, 12), 3.5, 3.5);
        line(11, 12, 20.5, 12);
        line(17.5, 12, 17.5, 15);
        line(20.5, 12, 20.5, 14.5);
        break;
    case Icon::LibraryAdd: {
        p.drawRoundedRect(QRectF(7.5, 3, 13.5, 13.5), 2, 2);
        line(14.25, 6.5, 14.25, 13);
        line(11, 9.75, 17.5, 9.75);
        QPainterPath back;
        back.moveTo(3.5, 7.5);
        back.lineTo(3.5, 18.5);
        back.quadTo(3.5, 20.5, 5.5, 20.5);
        back.lineTo(16.5, 20.5);
        p.drawPath(back);
        break;
    }
    case Icon::Lock: {
        p.drawRoundedRect(QRectF(5, 10.5, 14, 10), 2, 2);
        QPainterPath shackle;
        shackle.moveTo(8, 10.5);
        shackle.lineTo(8, 7.5);
        shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
        shackle.lineTo(16, 10.5);
        p.drawPath(shackle);
        dot(12, 15.5, 1.4);
        break;
    }
    case Icon::Logout: {
        QPainterPath door;
        door.moveTo(13, 4);
        door.lineTo(5, 4);
        door.lineTo(5, 20);
        door.lineTo(13, 20);
        p.drawPath(door);
        line(10, 12, 20, 12);
        line(16, 8, 20, 12);
        line(20, 12, 16, 16);
        break;
    }
    case Icon::RuleFolder:
        p.drawPath(folder());
        line(6.5, 13, 8.5, 15);
        line(8.5, 15, 11.5, 11.5);
        line(14, 11, 17.5, 14.5);
        line(17.5, 11, 14, 14.5);
        break;
    case Icon::Search:
        p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
        line(15, 15, 20, 20);
        break;
    case Icon::Settings:
        p.drawPath(gear());
        break;
    case Icon::Shield:
        p.drawPath(shieldPath(QRectF(4.5, 2.5, 15, 19)));
        line(8.5, 12, 11, 14.5);
        line(11, 14.5, 15.5, 9.5);
        break;
    case Icon::Sync: {
        const QPointF c(12, 12);
        p.drawPath(arc(c, 7.5, 160, -135));
        p.drawPath(arcHead(c, 7.5, 25, -1));
        p.drawPath(arc(c, 7.5, -20, -135));
        p.drawPath(arcHead(c, 7.5, 205, -1));
        break;
    }
    case Icon::Timer:
        p.drawEllipse(QPointF(12, 13.5), 7.5, 7.5);
        line(12, 13.5, 12, 9.5);
        line(9.5, 3, 14.5, 3);
        line(12, 3, 12, 6);
        break;
    case Icon::UploadFile:
        p.drawPath(sheet());
        line(12.5, 18, 12.5, 11.5);
        line(10, 14, 12.5, 11.5);
        line(12.5, 11.5, 15, 14);
        break;
    case Icon::Visibility:
        p.drawPath(eye());
        break;
    case Icon::VisibilityOff:
        p.drawPath(eye());
        line(4, 3.5, 20, 20.5);
        break;
    case Icon::Warning: {
        QPainterPath triangle;
        triangle.moveTo(12, 3.5);
        triangle.lineTo(21.5, 20);
        triangle.lineTo(2.5, 20);
        triangle.closeSubpath();
        p.drawPath(triangle);
        line(12, 9.5, 12, 14);
        dot(12, 17, 1.2);
        break;
    }
    }
}
