#include "screens/centred_column.h"

#include "shell/theme.h"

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
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(Theme::kSpaceXl, Theme::kSpaceXl, Theme::kSpaceXl, Theme::kSpaceXl);
    layout->addStretch(1);
    layout->addWidget(this, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}
