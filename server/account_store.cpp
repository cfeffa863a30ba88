/*
 * Runs the SQL for accounts and devices and turns the rows into plain structs. Each column list
 * and its read function form a pair that depends on position, which lets sender() join the same
 * columns into one wide row and read each part at its offset. No function here begins a
 * transaction, so those that read first and write afterwards, such as createAccount() and
 * forgetDevice(), are atomic only within one the caller has begun.
 */
#include "account_store.h"

#include "db_connection.h"
#include "protocol/errors.h"

#include <QVariant>

using namespace Qt::StringLiterals;

namespace {

// The order must match the indexes in readAccount(). sender() spells out the same columns with a
// table prefix, so a change here has to be made there too.
const QString kAccountColumns = u"id, name, master_key_salt, verification_hash, last_seq, created_us, key_generation"_s;
// Must equal the number of names above: sender() reads token_hash at this index and the device
// columns from the next one on.
constexpr int kAccountColumnCount = 7;

// The account's columns (kAccountColumns) from the first-th column of the row on.
Account readAccount(const DbRows& query, int first = 0)
{
    Account account;
    account.id = query.value(first).toLongLong();
    account.name = query.value(first + 1).toString();
    if (!query.value(first + 2).isNull()) {
        account.masterKeySalt = query.value(first + 2).toString();
        account.verificationHash = query.value(first + 3).toString();
    }
    account.lastSeq = query.value(first + 4).toLongLong();
    account.createdUs = query.value(first + 5).toLongLong();
    account.keyGeneration = query.value(first + 6).toLongLong();
    return account;
}

// sender() joins these seven columns in this order too, and its failures offset counts on there
// being seven.
const QString kDeviceColumns =
    u"device_id, account_id, device_name, device_os, registered_us, last_seen_us, revoked_us"_s;

// The device's columns (kDeviceColumns) from the first-th column of the row on.
Device readDevice(const DbRows& query, int first = 0)
{
    Device device;
    device.deviceId = query.value(first).toString();
    device.accountId = query.value(first + 1).toLongLong();
    device.name = query.value(first + 2).toString();
    device.os = query.value(first + 3).toString();
    device.registeredUs = query.value(first + 4).toLongLong();
    // A NULL last_seen_us or revoked_us converts to 0, which Device takes as "never".
    device.lastSeenUs = query.value(first + 5).toLongLong();
    device.revokedUs = query.value(first + 6).toLongLong();
    return device;
}

// A null QString is bound as a typed SQL NULL, while an empty but non-null one stays an empty
// text.
QVariant textOrNull(const QString& text)
{
    return text.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

} // namespace

ApiToken::Issued AccountStore::createAccount(DbConnection& db, const QString& name, RandomSource& random, qint64 nowUs)
{
    if (accountByName(db, name))
        throw AppError(u"an account named \"%1\" exists already"_s.arg(name));
    const ApiToken::Issued token = ApiToken::issue(random);
    // The salt and the verification hash are not set here: the account has no vault until
    // fixVault() writes both.
    db.run(u"INSERT INTO accounts (name, token_selector, token_hash, last_seq, created_us) VALUES (?, ?, ?, 0, ?)"_s,
           {name, token.selector, token.hashHex, nowUs});
    return token;
}

ApiToken::Issued AccountStore::rotateToken(DbConnection& db, const QString& name, RandomSource& random)
{
    const std::optional<Account> account = accountByName(db, name);
    if (!account)
        throw AppError(u"there is no account named \"%1\""_s.arg(name));
    const ApiToken::Issued token = ApiToken::issue(random);
    // Selector and hash change in one statement, so the old selector stops finding the account at
    // the moment the new hash takes effect.
    db.run(u"UPDATE accounts SET token_selector = ?, token_hash = ? WHERE id = ?"_s,
           {token.selector, token.hashHex, account->id});
    return token;
}

std::optional<Account> AccountStore::accountByName(DbConnection& db, const QString& name)
{
    DbRows& query = db.run(u"SELECT %1 FROM accounts WHERE name = ?"_s.arg(kAccountColumns), {name});
    if (!query.next())
        return std::nullopt;
    return readAccount(query);
}

// The one-row probe table makes the LEFT JOINs give a row even when nothing matches, and each part
// is then tested for NULL by its first column. The device is joined by its id alone, so it may
// belong to another account than the token's; callers must compare accountId.
SenderRecord AccountStore::sender(DbConnection& db, const QString& tokenSelector, const QString& deviceId,
                                  const QString& address)
{
    // One round trip instead of three: every request starts here.
    DbRows& query =
        db.run(u"SELECT a.id, a.name, a.master_key_salt, a.verification_hash, a.last_seq, a.created_us, "
               "a.key_generation, a.token_hash, "
               "d.device_id, d.account_id, d.device_name, d.device_os, d.registered_us, d.last_seen_us, d.revoked_us, "
               "f.failures, f.first_us, f.last_us "
               "FROM (SELECT 1 AS probe) AS one "
               "LEFT JOIN accounts a ON a.token_selector = ? "
               "LEFT JOIN devices d ON d.device_id = ? "
               "LEFT JOIN auth_failures f ON f.address = ?"_s,
               {tokenSelector, deviceId, address});
    SenderRecord sender;
    if (!query.next())
        return sender;
    // The account takes columns 0 to 6, token_hash 7, the device 8 to 14 and the failures 15 to
    // 17.
    constexpr int device = kAccountColumnCount + 1;
    constexpr int failures = device + 7;
    if (!query.value(0).isNull()) {
        sender.account = readAccount(query);
        sender.tokenHash = query.value(kAccountColumnCount).toString();
    }
    if (!query.value(device).isNull())
        sender.device = readDevice(query, device);
    if (!query.value(failures).isNull()) {
        sender.failures = query.value(failures).toInt();
        sender.firstFailureUs = query.value(failures + 1).toLongLong();
        sender.lastFailureUs = query.value(failures + 2).toLongLong();
    }
    return sender;
}

// Call it inside a write transaction: a row lock taken outside one ends with the statement. Decide
// on the Account returned here, not on one read earlier, whose lastSeq or vault may have changed
// before the lock was obtained.
Account AccountStore::lockAccount(DbConnection& db, qint64 accountId)
{
    // SQLite's write transaction already holds the whole file; PostgreSQL locks the row.
    const QString lock = db.dialect() == DbConnection::Dialect::Postgres ? u" FOR UPDATE"_s : QString();
    DbRows& query = db.run(u"SELECT %1 FROM accounts WHERE id = ?%2"_s.arg(kAccountColumns, lock), {accountId});
    if (!query.next())
        throw AppError(u"the account disappeared during the request"_s);
    return readAccount(query);
}

std::vector<AccountSummary> AccountStore::accounts(DbConnection& db)
{
    // The columns are not in the order of AccountSummary's fields, so the indexes below run 0, 3,
    // 1, 2, 4. Revoked devices are counted too.
    DbRows& query = db.run(u"SELECT a.name, a.master_key_salt IS NOT NULL, a.created_us, "
                           "(SELECT COUNT(*) FROM devices d WHERE d.account_id = a.id), a.key_generation "
                           "FROM accounts a ORDER BY a.name"_s);
    std::vector<AccountSummary> result;
    while (query.next())
        result.push_back({query.value(0).toString(), query.value(3).toInt(), query.value(1).toBool(),
                          query.value(2).toLongLong(), query.value(4).toLongLong()});
    return result;
}

// The update does not look at the present vault, so a caller that must not replace one has to
// check hasVault() under lockAccount() first.
void AccountStore::fixVault(DbConnection& db, qint64 accountId, const QString& salt, const QString& hash)
{
    db.run(u"UPDATE accounts SET master_key_salt = ?, verification_hash = ? WHERE id = ?"_s, {salt, hash, accountId});
}

std::optional<Device> AccountStore::device(DbConnection& db, const QString& deviceId)
{
    DbRows& query = db.run(u"SELECT %1 FROM devices WHERE device_id = ?"_s.arg(kDeviceColumns), {deviceId});
    if (!query.next())
        return std::nullopt;
    return readDevice(query);
}

std::vector<Device> AccountStore::devicesOf(DbConnection& db, qint64 accountId)
{
    DbRows& query =
        db.run(u"SELECT %1 FROM devices WHERE account_id = ? ORDER BY registered_us, device_id"_s.arg(kDeviceColumns),
               {accountId});
    std::vector<Device> result;
    while (query.next())
        result.push_back(readDevice(query));
    return result;
}

void AccountStore::saveDevice(DbConnection& db, const Device& device)
{
    // On a conflict account_id, registered_us and revoked_us keep their stored values, so saving a
    // known device neither moves it to another account nor lifts its revocation.
    db.run(u"INSERT INTO devices (device_id, account_id, device_name, device_os, registered_us, last_seen_us) "
           "VALUES (?, ?, ?, ?, ?, NULL) "
           "ON CONFLICT (device_id) DO UPDATE SET device_name = excluded.device_name, device_os = excluded.device_os"_s,
           {device.deviceId, device.accountId, textOrNull(device.name), textOrNull(device.os), device.registeredUs});
}

void AccountStore::touchDevice(DbConnection& db, const QString& deviceId, qint64 nowUs)
{
    db.runLater(u"UPDATE devices SET last_seen_us = ? WHERE device_id = ?"_s, {nowUs, deviceId});
}

bool AccountStore::revokeDevice(DbConnection& db, const QString& deviceId, qint64 nowUs)
{
    const std::optional<Device> found = device(db, deviceId);
    if (!found)
        return false;
    // Revoking again still returns true but keeps the time of the first revocation.
    if (!found->isRevoked())
        db.run(u"UPDATE devices SET revoked_us = ? WHERE device_id = ?"_s, {nowUs, deviceId});
    return true;
}

bool AccountStore::forgetDevice(DbConnection& db, const QString& deviceId)
{
    if (!device(db, deviceId))
        return false;
    // The marks go before the row they name, so none is left behind for a device that registers
    // again under the same id. The revocation is part of the device row and goes with it.
    db.run(u"DELETE FROM sync_marks WHERE device_id = ?"_s, {deviceId});
    db.run(u"DELETE FROM devices WHERE device_id = ?"_s, {deviceId});
    return true;
}
