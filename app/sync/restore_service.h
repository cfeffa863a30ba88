#pragma once

#include "crypto/vault_key.h"

#include <QCoroTask>
#include <QString>

class AppContext;

// Joining an existing cloud vault on a device that has none, without anything on screen: the
// restore screen checks its fields, shows the busy state and the notices, and opens the home
// screen with the key this gives.
class RestoreService
{
public:
    RestoreService() = delete;

    // Fetches the vault's salt and verification hash, derives the vault key from the master
    // password (on a worker) and checks it before the device registers; then stores salt, hash,
    // device identifier, the setup flag and the encrypted token, in that order. Returns the
    // vault key. Throws AppError for missing salt/hash, a salt that is not base64 and a wrong
    // master password; ApiException when the server refuses. Nothing is stored before the
    // registration has succeeded.
    static QCoro::Task<VaultKey> restoreFromCloud(AppContext& context, QString token, QString masterPassword,
                                                  QString deviceId, QString operatingSystem);
};
