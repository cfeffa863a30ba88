#pragma once

#include "api_token.h"

#include <QString>

#include <optional>
#include <vector>

class DbConnection;
class RandomSource;

struct Account
{
    qint64 id = 0;
    QString name;
    // The vault this account's devices share, fixed by its first registration (null until then).
    QString masterKeySalt;
    QString verificationHash;
    qint64 lastSeq = 0;
    qint64 createdUs = 0;
    // 1 for the vault's first master key, one more at every committed move to a new one.
    qint64 keyGeneration = 1;

    bool hasVault() const { return !masterKeySalt.isNull(); }
};

struct Device
{
    QString deviceId;
    qint64 accountId = 0;
    QString name;
    QString os;
    qint64 registeredUs = 0;
    qint64 lastSeenUs = 0; // 0: never synchronised
    qint64 revokedUs = 0;  // 0: not revoked

    bool isRevoked() const { return revokedUs != 0; }
};

struct AccountSummary
{
    QString name;
    int devices = 0;
    bool hasVault = false;
    qint64 createdUs = 0;
    qint64 keyGeneration = 1;
};

// What the database knows of the sender of a request, read in one statement: the account whose
// token selector the request names (with its token hash, still to be compared), the device it
// names, and the recent failures of its address.
struct SenderRecord
{
    std::optional<Account> account;
    QString tokenHash;
    std::optional<Device> device;
    int failures = 0;
    qint64 firstFailureUs = 0;
    qint64 lastFailureUs = 0;
};

// Accounts, their tokens and their devices. Stateless: every call works on the connection given,
// inside whatever transaction the caller runs.
class AccountStore
{
public:
    // Throws AppError when an account of that name exists. The token is in the result only.
    static ApiToken::Issued createAccount(DbConnection& db, const QString& name, RandomSource& random, qint64 nowUs);
    // A new token for the account; the old one stops working at once. Throws when there is none.
    static ApiToken::Issued rotateToken(DbConnection& db, const QString& name, RandomSource& random);

    static std::optional<Account> accountByName(DbConnection& db, const QString& name);
    // Empty texts match nothing.
    static SenderRecord sender(DbConnection& db, const QString& tokenSelector, const QString& deviceId,
                               const QString& address);
    // Reads the account and keeps other writers of it waiting until the transaction ends, so that
    // its sequence and its vault change one request at a time, across server processes too.
    static Account lockAccount(DbConnection& db, qint64 accountId);
    static std::vector<AccountSummary> accounts(DbConnection& db);

    static void fixVault(DbConnection& db, qint64 accountId, const QString& salt, const QString& hash);

    static std::optional<Device> device(DbConnection& db, const QString& deviceId);
    static std::vector<Device> devicesOf(DbConnection& db, qint64 accountId);
    // Adds the device, or renames it when it is already registered (its history stays).
    static void saveDevice(DbConnection& db, const Device& device);
    static void touchDevice(DbConnection& db, const QString& deviceId, qint64 nowUs);
    // false when there is no such device.
    static bool revokeDevice(DbConnection& db, const QString& deviceId, qint64 nowUs);
    // Removes the device and its synchronisation marks, so that it can register again.
    static bool forgetDevice(DbConnection& db, const QString& deviceId);
};
