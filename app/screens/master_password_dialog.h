#pragma once

#include "screens/titled_dialog.h"

#include <QCoroTask>

#include <functional>

class LoadingButton;
class QLineEdit;
class QPushButton;

// Asks for the master password before something that needs the owner's say-so. The confirming
// button hands the text, exactly as typed, to the confirm action, which decides whether the dialog
// closes (and with what answer). "Cancelar", Escape and a click outside close it without one.
class MasterPasswordDialog : public TitledDialog
{
    Q_OBJECT
public:
    using OnConfirm = std::function<QCoro::Task<>(QString password)>;

    MasterPasswordDialog(const QString& title, const QString& confirmText, QWidget* parent = nullptr);

    void setOnConfirm(OnConfirm onConfirm) { m_onConfirm = std::move(onConfirm); }
    // A paragraph above the field that says why the password is asked for.
    void setMessage(const QString& message);

    // Enter in the field confirms as the button does (otherwise it only ends the input).
    void setConfirmOnEnter(bool confirm) { m_confirmOnEnter = confirm; }
    // While a confirmation runs, both buttons are disabled and the confirming one spins.
    void setShowsBusy(bool shows) { m_showsBusy = shows; }

private:
    QCoro::Task<> confirm();
    void setBusy(bool busy);

    OnConfirm m_onConfirm;
    QLineEdit* m_password;
    QPushButton* m_cancel;
    LoadingButton* m_confirm;
    bool m_confirmOnEnter = false;
    bool m_showsBusy = false;
    bool m_running = false;
};
