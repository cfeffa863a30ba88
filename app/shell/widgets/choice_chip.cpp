/*
 * Draws a checkable button by hand, with colours from the scheme and a width that depends on
 * whether it is chosen. Size and painting share the same constants and demi-bold font, so a change
 * to one needs the same change in the other. Each change of check state tells the layout to ask
 * for the size again.
 */
#include "shell/widgets/choice_chip.h"

#include "shell/drawn_icon_engine.h"
#include "shell/theme.h"
#include "shell/widgets/key_activation.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int kHeight = 32;
constexpr int kPadding = 14;
constexpr int kCheckSize = 18;
constexpr int kCheckGap = 6;
} // namespace

ChoiceChip::ChoiceChip(const QString& text, QWidget* parent)
    : QAbstractButton(parent)
{
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover); // repaint as the pointer comes and goes
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

QSize ChoiceChip::sizeHint() const
{
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    const int textWidth = QFontMetrics(bold).horizontalAdvance(text());
    // The check mark needs 24 more pixels: a 50 pixel label makes a chip 78 wide, or 102 when
    // chosen.
    const int check = isChecked() ? kCheckSize + kCheckGap : 0;
    return {kPadding * 2 + check + textWidth, kHeight};
}

// Qt calls this for setChecked() and nextCheckState() for a click, so both must refresh the
// geometry; the fixed size policy makes the layout follow sizeHint().
void ChoiceChip::checkStateSet()
{
    QAbstractButton::checkStateSet();
    updateGeometry();
}

void ChoiceChip::nextCheckState()
{
    QAbstractButton::nextCheckState();
    updateGeometry();
}

void ChoiceChip::keyPressEvent(QKeyEvent* event)
{
    if (!pressOnEnter(this, event))
        QAbstractButton::keyPressEvent(event);
}

void ChoiceChip::paintEvent(QPaintEvent*)
{
    const Theme::Scheme& s = Theme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, a one pixel outline falls on whole pixels and is not cut off at the
    // edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool chosen = isChecked();

    QColor fill = chosen ? s.secondaryContainer : QColor(Qt::transparent);
    QColor ink = chosen ? s.onSecondaryContainer : s.onSurfaceVariant;
    if (!isEnabled())
        ink.setAlphaF(0.38f);
    painter.setPen(chosen ? QPen(Qt::NoPen) : QPen(s.outline, 1.0));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, Theme::kRadiusS, Theme::kRadiusS);
    // The hover or press tint is a translucent layer of the ink colour over the fill, so it suits
    // both states.
    if (isEnabled() && (underMouse() || isDown())) {
        QColor layer = ink;
        layer.setAlphaF(isDown() ? 0.12f : 0.08f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(layer);
        painter.drawRoundedRect(box, Theme::kRadiusS, Theme::kRadiusS);
    }
    if (hasFocus()) {
        painter.setPen(QPen(s.primary, 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), Theme::kRadiusS - 1, Theme::kRadiusS - 1);
    }

    int x = kPadding;
    if (chosen) {
        // The icon is drawn on a 24 unit grid, scaled here by 0.75; restoring the painter keeps
        // that scale and offset away from the label.
        painter.save();
        painter.translate(x, (height() - kCheckSize) / 2.0);
        painter.scale(kCheckSize / 24.0, kCheckSize / 24.0);
        DrawnIconEngine::draw(painter, Theme::Icon::Check, ink);
        painter.restore();
        x += kCheckSize + kCheckGap;
    }
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    painter.setFont(bold);
    painter.setPen(ink);
    // The label starts at 14, or at 38 after a check mark, and gets one spare pixel of width
    // against clipping.
    painter.drawText(QRect(x, 0, width() - x - kPadding + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}
