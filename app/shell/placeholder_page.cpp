#include "shell/placeholder_page.h"

#include "shell/navigator.h"
#include "shell/widgets/page_header.h"

#include <QToolButton>
#include <QVBoxLayout>

PlaceholderPage::PlaceholderPage(Navigator& navigator, const QString& title, QWidget* parent)
    : QWidget(parent)
    , m_header(new PageHeader(title, this))
{
    setObjectName(QStringLiteral("placeholderPage"));
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_header);
    layout->addStretch(1);
    QToolButton* back = m_header->addBackButton();
    connect(back, &QToolButton::clicked, &navigator, &Navigator::pop);
    // Only a way back where there is somewhere to go back to.
    auto showBack = [back, &navigator] { back->setVisible(navigator.pageCount() > 1); };
    connect(&navigator, &Navigator::pagesChanged, back, showBack);
    showBack();
}
