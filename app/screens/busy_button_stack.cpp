/*
 * Keeps a button and a centred indicator as two pages of one stack, so that one takes the other's
 * place in the layout. The current page index is the whole busy state: setBusy() selects it and
 * isBusy() reads it back.
 */
#include "screens/busy_button_stack.h"

#include "shell/theme.h"
#include "shell/widgets/busy_indicator.h"

#include <QHBoxLayout>
#include <QPushButton>

using namespace Qt::StringLiterals;

BusyButtonStack::BusyButtonStack(const QString& text, const QString& objectName, QWidget* parent)
    : QStackedWidget(parent)
    , m_button(new QPushButton(text))
    , m_indicator(new BusyIndicator(28))
{
    m_button->setObjectName(objectName);
    Theme::setVariant(m_button, Theme::ButtonVariant::Filled);
    m_indicator->setObjectName(u"busyIndicator"_s);
    auto* indicatorArea = new QWidget(this);
    auto* layout = new QHBoxLayout(indicatorArea);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_indicator, 0, Qt::AlignCenter);
    // The order matters: the button becomes index 0 and the indicator's area index 1, the numbers
    // that setBusy() and isBusy() use.
    addWidget(m_button);
    addWidget(indicatorArea);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void BusyButtonStack::setBusy(bool busy)
{
    setCurrentIndex(busy ? 1 : 0);
}

bool BusyButtonStack::isBusy() const
{
    return currentIndex() == 1;
}
