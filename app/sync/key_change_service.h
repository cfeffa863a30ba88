#pragma once

#include "crypto/vault_key.h"

#include <QCoroTask>
#include <QString>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

class AppContext;

// How far a change of key has come, written by the work and read by the screen that shows it
// (from any thread).
struct KeyChangeProgress
{
    enum Phase : int {
        Synchronising, // bringing in the other devices' changes first
        Uploading,     // the vault, encrypted under the new key, goes to the cloud
        Reencrypting,  // the local vault moves to the new key
    };
    std::atomic<int> phase{Synchronising};
    std::atomic<qint64> done{0};
    std::atomic<qint64> total{0};
};

// The cloud credentials of this device.
struct CloudCredentials
{
    QString apiToken;
    QString deviceId;
};

// Changing the master password, and taking over the key another device changed to. The vault's
// key record (salt, verification hash, key generation and the cloud token encrypted under the
// key) lives in the vault file beside the fields, written in the same transaction; the
// preferences keep a copy that the next unlock repairs should the program stop in between.
class KeyChangeService
{
public:
    KeyChangeService() = delete;

    // Moves the open vault from `oldKey` to a key derived from `newPassword` under a new salt, and
    // gives that key. With a cloud, this device first synchronises, then sends every record
    // encrypted under the new key and has the server commit them together with the new salt and
    // hash; only then does the local vault change, in one transaction. A server that took another
    // device's change in the meantime refuses (see isKeyGenerationChange): nothing changes here then.
    // A failure anywhere before the local transaction commits leaves the vault on the old key.
    static QCoro::Task<VaultKey> changeMasterPassword(AppContext& context, VaultKey oldKey, QString newPassword,
                                                      std::optional<CloudCredentials> cloud,
                                                      std::shared_ptr<KeyChangeProgress> progress);

    // Takes over the key the cloud account moved to: checks `newPassword` against the server's
    // verification hash and, when it matches, re-encrypts the local vault (its unsent changes stay
    // unsent) and gives the new key; nullopt when the password does not match.
    static QCoro::Task<std::optional<VaultKey>> adoptCloudKey(AppContext& context, VaultKey oldKey, QString newPassword,
                                                              CloudCredentials cloud,
                                                              std::shared_ptr<KeyChangeProgress> progress);

    // Whether the server refused because its account is on a newer key than this device.
    static bool isKeyGenerationChange(const std::exception_ptr& error);
    static bool isKeyGenerationChange(const std::exception& error);

    // Before an unlock: makes the preferences agree with the vault file's key record (the file
    // wins), or gives a file without a record the preferences' one. A vault that cannot be read is
    // left to the screens that open it.
    static QCoro::Task<> reconcileKeyRecord(AppContext& context);

    // Key moves that lose the race against another device's synchronisation are tried again this
    // many times.
    static constexpr int kMoveAttempts = 3;
    // Records per uploaded page.
    static constexpr int kPageSize = 1000;
};
