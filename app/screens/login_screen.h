#pragma once

#include "device/biometric_service.h"

#include <QCoroTask>
#include <QWidget>

class BusyButtonStack;
class QLineEdit;
struct UiContext;

// Unlocks the vault: the typed master password (or the one the biometric check releases) gives
// the vault key, accepted only when its verification hash matches the stored one.
class LoginScreen : public QWidget
{
    Q_OBJECT
public:
    explicit LoginScreen(UiContext& ui, QWidget* parent = nullptr);

private:
    QCoro::Task<> tryBiometricLogin();
    QCoro::Task<> login();

    UiContext& m_ui;
    BiometricService m_biometric;
    QLineEdit* m_password;
    BusyButtonStack* m_unlock;
};
