/*
 * Paints a circular button inside a larger square widget that leaves room for the shadow, and pins
 * it to its parent's corner. An event filter on the parent triggers repositioning, so no layout is
 * involved. Hit testing follows the circle, not the square.
 */
#include "shell/widgets/floating_add_button.h"

#include "shell/drawn_icon_engine.h"
#include "shell/theme.h"
#include "shell/widgets/key_activation.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>

namespace {
constexpr int kDiameter = 56;
constexpr int kShadow = 6; // room around the circle for its shadow
constexpr int kMargin = 16;
} // namespace

FloatingAddButton::FloatingAddButton(QWidget* overlayParent)
    : QAbstractButton(overlayParent)
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover); // repaint as the pointer comes and goes
    setFocusPolicy(Qt::StrongFocus);
    // The size must be set before keepInCorner(), which subtracts it from the parent's. The parent
    // must not be null, as it is used directly here.
    resize(sizeHint());
    overlayParent->installEventFilter(this);
    keepInCorner();
}

QSize FloatingAddButton::sizeHint() const
{
    return {kDiameter + 2 * kShadow, kDiameter + 2 * kShadow};
}

void FloatingAddButton::keepInCorner()
{
    if (QWidget* parent = parentWidget()) {
        // The shadow room is added back so that the margin is measured from the circle. In a
        // parent 400 wide, x is 400 - 68 - 16 + 6 = 322, and the circle ends at 384, 16 from the
        // edge.
        move(parent->width() - width() - kMargin + kShadow, parent->height() - height() - kMargin + kShadow);
        raise();
    }
}

bool FloatingAddButton::eventFilter(QObject* watched, QEvent* event)
{
    // A child added later is stacked on top, so the button has to be raised again as well as moved
    // on resize.
    if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded))
        keepInCorner();
    return QAbstractButton::eventFilter(watched, event);
}

bool FloatingAddButton::hitButton(const QPoint& position) const
{
    // Compares squared distances from the centre, so clicks on the shadow or the corners do not
    // press the button.
    const QPointF offset = QPointF(position) - QPointF(width() / 2.0, height() / 2.0);
    return offset.x() * offset.x() + offset.y() * offset.y() <= (kDiameter / 2.0) * (kDiameter / 2.0);
}

void FloatingAddButton::keyPressEvent(QKeyEvent* event)
{
    if (!pressOnEnter(this, event))
        QAbstractButton::keyPressEvent(event);
}

void FloatingAddButton::paintEvent(QPaintEvent*)
{
    const Theme::Scheme& s = Theme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(width() / 2.0, height() / 2.0);
    const double radius = kDiameter / 2.0;

    painter.setPen(Qt::NoPen);
    // Six overlapping discs fade outwards, from an alpha of 0.045 for the smallest to 0.0075 for
    // the largest. They overlap, so the shade builds up towards the circle, and the 2 pixel drop
    // makes it heavier below.
    for (int i = 1; i <= kShadow; ++i) {
        QColor shade = s.shadow;
        shade.setAlphaF(float(0.045 * (kShadow + 1 - i) / kShadow));
        painter.setBrush(shade);
        painter.drawEllipse(centre + QPointF(0, 2), radius + i, radius + i);
    }
    painter.setBrush(s.primaryContainer);
    painter.drawEllipse(centre, radius, radius);
    if (underMouse() || isDown() || hasFocus()) {
        QColor layer = s.onPrimaryContainer;
        layer.setAlphaF(isDown() ? 0.12f : 0.08f);
        painter.setBrush(layer);
        painter.drawEllipse(centre, radius, radius);
    }
    if (hasFocus()) {
        painter.setPen(QPen(s.primary, 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, radius - 1, radius - 1);
    }
    // Centres a 26 pixel icon, scaled up from its 24 unit grid.
    painter.translate(centre.x() - 13, centre.y() - 13);
    painter.scale(26.0 / 24.0, 26.0 / 24.0);
    DrawnIconEngine::draw(painter, Theme::Icon::Add, s.onPrimaryContainer);
}
