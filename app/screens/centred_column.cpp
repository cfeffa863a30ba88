/*
 * Builds a width-limited column and the stretches that keep it in the middle of an area.
 * underHeader() is the whole-page form: it stacks a title bar over a body and calls placeIn() to
 * centre a new column there, leaving the caller to fill the column's content.
 */
#include "screens/centred_column.h"

#include "shell/theme.h"
#include "shell/widgets/page_header.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

CentredColumn::CentredColumn(QWidget* parent)
    : QWidget(parent)
    , m_content(new QVBoxLayout(this))
{
    setMaximumWidth(Theme::kFormMaxWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_content->setContentsMargins(0, 0, 0, 0);
    m_content->setSpacing(Theme::kSpaceL);
}

CentredColumn* CentredColumn::underHeader(QWidget* page, const QString& title)
{
    auto* header = new PageHeader(title, page);
    auto* body = new QWidget(page);
    auto* column = new CentredColumn(body);
    column->placeIn(body);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header);
    // The stretch gives the body the height that the title bar does not need.
    layout->addWidget(body, 1);
    return column;
}

QLabel* CentredColumn::addParagraph(const QString& text, const QString& objectName)
{
    auto* label = new QLabel(text, this);
    label->setObjectName(objectName);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    Theme::setRole(label, Theme::TextRole::Body);
    m_content->addWidget(label);
    return label;
}

void CentredColumn::placeIn(QWidget* area)
{
    // Box layouts rather than an alignment flag: they hand out the width up to the maximum and
    // ask wrapped text for the height it needs at that width.
    auto* row = new QHBoxLayout;
    // The stretches divide the width 1:10:1, so a row of 360 pixels gives the column about 300 and
    // each side about 30. Once the column reaches its maximum width, the sides take the surplus.
    row->addStretch(1);
    row->addWidget(this, 10);
    row->addStretch(1);
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(Theme::kSpaceXl, Theme::kSpaceXl, Theme::kSpaceXl, Theme::kSpaceXl);
    layout->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
}
