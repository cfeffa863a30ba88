#pragma once

#include "crypto/vault_key.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>

class BusyButtonStack;
class QLabel;
class QTimer;
class StrengthMeter;
class TextField;
struct KeyChangeProgress;
struct UiContext;

// Changes the master password: the current one (checked as at unlock), the new one twice with the
// strength meter, then the whole vault re-encrypted under the new key while the page shows how far
// it has come. With a cloud, the other devices ask for the new password at their next
// synchronisation. Afterwards the vault opens again under the new key.
class ChangeMasterPasswordScreen : public QWidget
{
    Q_OBJECT
public:
    static inline const QString kTitle = QStringLiteral("Cambiar contraseña maestra");

    ChangeMasterPasswordScreen(UiContext& ui, VaultKey key, QWidget* parent = nullptr);

private:
    QCoro::Task<> changePassword();
    QCoro::Task<bool> confirmWeakPassword();
    void showPasswordStrength();
    void setBusy(bool busy);
    void showProgress();

    UiContext& m_ui;
    const VaultKey m_key;
    TextField* m_current;
    TextField* m_password;
    StrengthMeter* m_meter;
    TextField* m_confirmation;
    QLabel* m_progressLabel;
    BusyButtonStack* m_change;
    QTimer* m_progressTimer;
    std::shared_ptr<KeyChangeProgress> m_progress;
};
