#include "screens/centred_column.h"

#include "shell/theme.h"

#include <QHBoxLayout>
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

void CentredColumn::placeIn(QWidget* area)
{
    // Box layouts rather than an alignment flag: they hand out the width up to the maximum and
    // ask wrapped text for the height it needs at that width.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(this, 10);
    row->addStretch(1);
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(Theme::kSpaceXl, Theme::kSpaceXl, Theme::kSpaceXl, Theme::kSpaceXl);
    layout->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
}
