#pragma once

#include <QCoroTask>
#include <QWidget>

class BusyButtonStack;
class StrengthMeter;
class TextField;
struct UiContext;

// Creates the vault: master password twice, then salt, vault key, verification hash and device
// identifier; opens the home screen with the key.
class SetupScreen : public QWidget
{
    Q_OBJECT
public:
    explicit SetupScreen(UiContext& ui, QWidget* parent = nullptr);

private:
    QCoro::Task<> createMasterPassword();
    // A weak password is accepted only after the user says so once more.
    QCoro::Task<bool> confirmWeakPassword();
    void showPasswordStrength();

    UiContext& m_ui;
    TextField* m_password;
    StrengthMeter* m_meter;
    TextField* m_confirmation;
    BusyButtonStack* m_save;
};
