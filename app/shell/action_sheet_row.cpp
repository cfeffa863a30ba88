/*
 * Draws one sheet row and leaves clicking, focus and the pressed state to QAbstractButton, whose
 * state the painting reads back. The size hint and the painting add up the same paddings, so they
 * must change together.
 */
#include "shell/action_sheet_row.h"

#include "shell/theme.h"
#include "shell/widgets/key_activation.h"

#include <QKeyEvent>
#include <QPainter>

namespace {
constexpr int kHeight = 56;
constexpr int kIconSize = 24;
} // namespace

ActionSheetRow::ActionSheetRow(const QIcon& icon, const QString& text, QWidget* parent)
    : QAbstractButton(parent)
{
    setIcon(icon);
    setText(text);
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover); // repaint as the pointer comes and goes
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ActionSheetRow::sizeHint() const
{
    return {Theme::kSpaceXl * 2 + kIconSize + Theme::kSpaceL + fontMetrics().horizontalAdvance(text()), kHeight};
}

void ActionSheetRow::keyPressEvent(QKeyEvent* event)
{
    // Keys that pressOnEnter turns down reach the base class, which handles Space.
    if (!pressOnEnter(this, event))
        QAbstractButton::keyPressEvent(event);
}

void ActionSheetRow::paintEvent(QPaintEvent*)
{
    const Theme::Scheme& s = Theme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || isDown() || hasFocus()) {
        QColor layer = s.onSurface;
        // A pressed row is usually hovered too, so the press is tested first and gets the stronger
        // tint.
        layer.setAlphaF(isDown() ? 0.12f : 0.08f);
        painter.fillRect(rect(), layer);
    }
    const int x = Theme::kSpaceXl;
    // At the hinted height the icon starts (56 - 24) / 2 = 16 pixels down.
    icon().paint(&painter, QRect(x, (height() - kIconSize) / 2, kIconSize, kIconSize));
    painter.setPen(s.onSurface);
    const int textX = x + kIconSize + Theme::kSpaceL;
    painter.drawText(QRect(textX, 0, width() - textX - Theme::kSpaceXl, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
}
