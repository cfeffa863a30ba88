/*
 * Paints a row from the outside in: the card, then the key icon at the left and the position
 * number at the right, then the site in whatever width remains. The texts and the one-time code
 * flag come from the model through the index's roles; colours and spacing come from Theme.
 */
#include "screens/password_row_delegate.h"

#include "screens/password_list_model.h"
#include "shell/theme.h"

#include <QPainter>
#include <QPainterPath>

PasswordRowDelegate::PasswordRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{
}

void PasswordRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto& scheme = Theme::scheme();
    // The view uses one painter for many rows, so the pen, font and render hint set here must be
    // undone by the restore at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    const QRect card = option.rect.adjusted(Theme::kSpaceL, Theme::kSpaceXs, -Theme::kSpaceL, -Theme::kSpaceXs);
    QColor fill = scheme.surfaceContainerLow;
    if (option.state & QStyle::State_MouseOver)
        fill = scheme.surfaceContainerHigh;
    QPainterPath path;
    path.addRoundedRect(QRectF(card), Theme::kRadiusM, Theme::kRadiusM);
    painter->fillPath(path, fill);

    const int iconSize = 24;
    // QRect::center rounds down, and the + 1 makes up for it: a card 48 high from 0 has its centre
    // at 23, so the icon starts at 23 - 12 + 1 = 12 and leaves 12 below.
    const QRect iconRect(card.left() + Theme::kSpaceL, card.center().y() - iconSize / 2 + 1, iconSize, iconSize);
    Theme::icon(Theme::Icon::Key, scheme.primary).paint(painter, iconRect);

    const QString position = index.data(PasswordListModel::PositionRole).toString();
    QFont numberFont = option.font;
    const QFontMetrics numberMetrics(numberFont);
    const int numberWidth = numberMetrics.horizontalAdvance(position);
    const QRect numberRect(card.right() - Theme::kSpaceL - numberWidth, card.top(), numberWidth, card.height());
    painter->setFont(numberFont);
    painter->setPen(scheme.onSurfaceVariant);
    painter->drawText(numberRect, Qt::AlignVCenter | Qt::AlignRight, position);
    // The right limit for what follows; the code icon, if drawn, moves it further left, so the
    // site never runs under either.
    int textRight = numberRect.left() - Theme::kSpaceL;
    if (index.data(PasswordListModel::HasTotpRole).toBool()) {
        // The entry gives one-time codes.
        const int codeSize = 18;
        const QRect codeRect(textRight - codeSize, card.center().y() - codeSize / 2 + 1, codeSize, codeSize);
        Theme::icon(Theme::Icon::Timer, scheme.onSurfaceVariant).paint(painter, codeRect);
        textRight = codeRect.left() - Theme::kSpaceS;
    }

    QFont siteFont = option.font;
    siteFont.setBold(true);
    painter->setFont(siteFont);
    painter->setPen(scheme.onSurface);
    const int textLeft = iconRect.right() + Theme::kSpaceL;
    const QRect siteRect(textLeft, card.top(), textRight - textLeft, card.height());
    const QString site =
        QFontMetrics(siteFont).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, siteRect.width());
    painter->drawText(siteRect, Qt::AlignVCenter | Qt::AlignLeft, site);

    if (option.state & QStyle::State_HasFocus) {
        QPen focusPen(scheme.primary);
        focusPen.setWidthF(1.5);
        painter->setPen(focusPen);
        // drawPath also fills with the current brush; without NoBrush that could cover the
        // finished row.
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(path);
    }
    painter->restore();
}

QSize PasswordRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    return {option.rect.width(), kRowHeight};
}
