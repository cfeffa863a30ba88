#pragma once

#include "device/biometric_service.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

class MasterPasswordDialog;
struct UiContext;

// Switching biometric unlock on or off, from the settings screen. On: the system's biometric
// check, then the master password, which is kept for the biometric login; off: the kept password
// goes. Reports the new state only once a flow completes, so the switch never moves by itself.
// It goes with the screen that owns it.
class BiometricSwitchFlow : public QObject
{
    Q_OBJECT
public:
    explicit BiometricSwitchFlow(UiContext& ui, QObject* parent = nullptr);

    QCoro::Task<> run(bool enable);

Q_SIGNALS:
    void enabledChanged(bool enabled);

private:
    QCoro::Task<> promptForMasterPasswordAndEnable();
    QCoro::Task<> enableWithMasterPassword(QPointer<MasterPasswordDialog> dialog, QString password);

    UiContext& m_ui;
    BiometricService m_biometric;
};
