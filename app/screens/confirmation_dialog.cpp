#include "screens/confirmation_dialog.h"

#include "shell/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

ConfirmationDialog::ConfirmationDialog(const QString& title, const QString& message, const QString& confirmText,
                                       QWidget* parent)
    : TitledDialog(title, parent)
    , m_confirm(new QPushButton(confirmText))
{
    setMinimumWidth(320);
    setMaximumWidth(520);
    setDismissOnOutsideClick(true);

    auto* text = new QLabel(message, this);
    text->setObjectName(u"confirmMessage"_s);
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText); // names in the message are the user's own texts
    Theme::setRole(text, Theme::TextRole::Body);
    body()->addWidget(text);
    // Read with the title as the dialog opens, before the focused button.
    setAccessibleDescription(message);

    auto* cancel = addCancelButton();
    addButton(m_confirm, u"confirmButton"_s, Theme::ButtonVariant::DangerText);

    connect(m_confirm, &QPushButton::clicked, this, [this] { confirm(); });
    setFocusProxy(cancel);
}

QCoro::Task<> ConfirmationDialog::confirm()
{
    if (!m_action) {
        accept(true);
        co_return;
    }
    // One action at a time: a second press while it runs would only repeat it.
    if (m_running)
        co_return;
    m_running = true;
    QPointer<ConfirmationDialog> self(this);
    const Action action = m_action; // kept in this frame in case the dialog goes meanwhile
    bool done = false;
    try {
        co_await action();
        done = true;
    } catch (const std::exception&) {
        done = false;
    }
    if (!self)
        co_return;
    m_running = false;
    if (done && isOpen())
        accept(true);
}
