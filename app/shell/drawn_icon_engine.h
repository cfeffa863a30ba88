#pragma once

#include "shell/theme.h"

#include <QIconEngine>
#include <QPainterPath>

// Paints one of the program's icons with strokes on a 24-unit grid, so it stays sharp at any size
// and takes the colour of its place; the disabled form is the same drawing, faded.
class DrawnIconEngine final : public QIconEngine
{
public:
    DrawnIconEngine(Theme::Icon icon, QColor colour);

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override;
    QIconEngine* clone() const override;
    QString key() const override { return QStringLiteral("vz-drawn"); }

    // Draws `icon` on the 24×24 grid of the painter's current transformation.
    static void draw(QPainter& painter, Theme::Icon icon, const QColor& colour);
    // The shield outline of the security icon and the application icon, filling `box`.
    static QPainterPath shieldPath(const QRectF& box);

private:
    Theme::Icon m_icon;
    QColor m_colour;
};
