#pragma once

#include "crypto/vault_key.h"
#include "device/device_info_service.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

class ApiTokenDialog;
struct UiContext;

// Connecting the vault to the cloud, from the settings screen: the token dialog, the device's
// registration with the typed token and the token's storage under the vault key, with their
// notices. One connection at a time; the dialog stays open on a failure, to be corrected. It goes
// with the screen that owns it.
class ApiTokenFlow : public QObject
{
    Q_OBJECT
public:
    ApiTokenFlow(UiContext& ui, VaultKey key, QObject* parent = nullptr);

    // Shows the dialog with the token in use (empty: none) until it closes.
    QCoro::Task<> run(QString currentToken);

Q_SIGNALS:
    // The token is stored and in use; the dialog is closing.
    void tokenSaved(const QString& token);

private:
    QCoro::Task<> connectAndSaveToken(QString token);

    UiContext& m_ui;
    const VaultKey m_key;
    DeviceInfoService m_deviceInfo;
    bool m_isConnecting = false;
    QPointer<ApiTokenDialog> m_dialog;
};
