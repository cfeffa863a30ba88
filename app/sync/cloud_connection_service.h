#pragma once

#include "crypto/vault_key.h"
#include "sync/api_service.h"

#include <QCoroTask>
#include <QString>

#include <optional>

class AppContext;

// Connecting this device's vault to the cloud with an API token, without anything on screen:
// the settings screen runs the dialog, the busy state and the notices.
class CloudConnectionService
{
public:
    CloudConnectionService() = delete;

    // The stored API token in plain text; nullopt when none is stored (absent or empty). A
    // stored value that no longer decrypts gives the decryption failure text.
    static std::optional<QString> loadStoredToken(AppContext& context, const VaultKey& key);

    // Registers this device under `token` (sent exactly as given, untrimmed) and then stores the
    // token encrypted under the vault key. Throws AppError when the vault's device identifier,
    // salt or hash is missing, ApiException when the server refuses; nothing is stored then.
    static QCoro::Task<> connectAndSaveToken(AppContext& context, QString token, QString operatingSystem, VaultKey key);

    // The registration body, keys in wire order; the device name tells a first device from a
    // restored one.
    static ApiService::TextMap registrationPayload(const QString& deviceId, const QString& masterSalt,
                                                   const QString& verificationHash, const QString& deviceName,
                                                   const QString& operatingSystem);

    // "Dispositivo Principal (<system>)" and "Dispositivo Restaurado (<system>)".
    static QString primaryDeviceName(const QString& operatingSystem);
    static QString restoredDeviceName(const QString& operatingSystem);
};
