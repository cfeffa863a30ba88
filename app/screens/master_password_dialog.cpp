/*
 * Collects a password and passes it to the confirm action, one run at a time. The button and, if
 * enabled, Enter both lead to `confirm`, which copies the text, awaits the action and wipes the
 * copy. The action may close or destroy the dialog, so members are touched afterwards only if it
 * still exists.
 */
#include "screens/master_password_dialog.h"

#include "crypto/secure_memory.h"
#include "shell/theme.h"
#include "shell/widgets/loading_button.h"
#include "shell/widgets/text_field.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

MasterPasswordDialog::MasterPasswordDialog(const QString& title, const QString& confirmText, QWidget* parent)
    : TitledDialog(title, parent)
{
    setObjectName(u"masterPasswordDialog"_s);
    setMinimumWidth(360);
    setMaximumWidth(480);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setDismissOnOutsideClick(true);

    auto* field = new TextField(u"Contraseña Maestra"_s, this);
    field->setMasked(true);
    m_password = field->lineEdit();
    m_password->setObjectName(u"masterPasswordInput"_s);
    body()->addWidget(field);

    m_cancel = addCancelButton();
    m_confirm = addButton(new LoadingButton(confirmText), u"confirmButton"_s, Theme::ButtonVariant::Filled);

    connect(m_confirm, &QPushButton::clicked, this, [this] { confirm(); });
    connect(m_password, &QLineEdit::returnPressed, this, [this] {
        if (m_confirmOnEnter)
            confirm();
    });
    setFocusProxy(m_password);
}

// Inserted at index 0 to stand above the field; a second call adds another label above the first.
void MasterPasswordDialog::setMessage(const QString& message)
{
    auto* label = new QLabel(message, this);
    label->setObjectName(u"masterPasswordMessage"_s);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    body()->insertWidget(0, label);
}

void MasterPasswordDialog::setBusy(bool busy)
{
    m_cancel->setEnabled(!busy);
    m_confirm->setBusy(busy);
}

QCoro::Task<> MasterPasswordDialog::confirm()
{
    // One check at a time, whether or not the dialog shows it.
    if (m_running || !m_onConfirm)
        co_return;
    m_running = true;
    if (m_showsBusy)
        setBusy(true);
    QPointer<MasterPasswordDialog> self(this);
    const OnConfirm onConfirm = m_onConfirm; // kept in this frame in case the dialog goes meanwhile
    // A separate copy, so wiping it leaves the text in the field for another try.
    QString typed = secretCopy(m_password->text());
    try {
        co_await onConfirm(typed);
    } catch (const std::exception&) {
        // onConfirm reports its own failures; the dialog only stays usable.
    }
    // Comes before the test of `self`, so the copy is wiped even when the dialog has gone.
    wipeText(typed);
    if (!self)
        co_return;
    m_running = false;
    if (m_showsBusy)
        setBusy(false);
}
