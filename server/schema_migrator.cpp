#include "schema_migrator.h"

#include "db_connection.h"
#include "protocol/errors.h"

#include <QStringList>

using namespace Qt::StringLiterals;

namespace {

// Any constant shared by every server process; it names the lock that guards upgrades.
constexpr qint64 kMigrationLockKey = 0x767a736572766572; // "vzserver"

struct Migration
{
    int version;
    QStringList sqlite;
    QStringList postgres;
};

// Tables of version 1. Times are microseconds since the epoch; a record's payload is the change
// record exactly as the devices receive it.
QStringList version1(DbConnection::Dialect dialect)
{
    const QString id =
        dialect == DbConnection::Dialect::Sqlite ? u"INTEGER PRIMARY KEY AUTOINCREMENT"_s : u"BIGSERIAL PRIMARY KEY"_s;
    return {
        u"CREATE TABLE accounts ("
        "id %1, "
        "name TEXT NOT NULL UNIQUE, "
        "token_selector TEXT NOT NULL UNIQUE, "
        "token_hash TEXT NOT NULL, "
        "master_key_salt TEXT, "
        "verification_hash TEXT, "
        "last_seq BIGINT NOT NULL DEFAULT 0, "
        "created_us BIGINT NOT NULL)"_s.arg(id),
        u"CREATE TABLE devices ("
        "device_id TEXT PRIMARY KEY, "
        "account_id BIGINT NOT NULL REFERENCES accounts (id), "
        "device_name TEXT, "
        "device_os TEXT, "
        "registered_us BIGINT NOT NULL, "
        "last_seen_us BIGINT, "
        "revoked_us BIGINT)"_s,
        u"CREATE INDEX devices_by_account ON devices (account_id)"_s,
        u"CREATE TABLE records ("
        "account_id BIGINT NOT NULL REFERENCES accounts (id), "
        "kind INTEGER NOT NULL, "
        "uuid TEXT NOT NULL, "
        "seq BIGINT NOT NULL, "
        "updated_us BIGINT NOT NULL, "
        "origin_device TEXT NOT NULL, "
        "payload TEXT NOT NULL, "
        "PRIMARY KEY (account_id, kind, uuid))"_s,
        u"CREATE INDEX records_by_seq ON records (account_id, seq)"_s,
        u"CREATE TABLE sync_marks ("
        "device_id TEXT NOT NULL, "
        "mark TEXT NOT NULL, "
        "seq BIGINT NOT NULL, "
        "clock_us BIGINT NOT NULL, "
        "created_us BIGINT NOT NULL, "
        "PRIMARY KEY (device_id, mark))"_s,
        u"CREATE INDEX sync_marks_by_age ON sync_marks (device_id, created_us)"_s,
        u"CREATE TABLE used_signatures ("
        "signature TEXT PRIMARY KEY, "
        "expires_us BIGINT NOT NULL)"_s,
        u"CREATE INDEX used_signatures_by_expiry ON used_signatures (expires_us)"_s,
        u"CREATE TABLE auth_failures ("
        "address TEXT PRIMARY KEY, "
        "failures INTEGER NOT NULL, "
        "first_us BIGINT NOT NULL, "
        "last_us BIGINT NOT NULL)"_s,
    };
}

// Version 3: accounts move to new master keys. Every account starts on its vault's first key;
// a device that moves the vault stages its re-encrypted records here, one row per record (a later
// page replaces the row of the same record), until one commit makes them current.
QStringList version3()
{
    return {
        u"ALTER TABLE accounts ADD COLUMN key_generation BIGINT NOT NULL DEFAULT 1"_s,
        u"CREATE TABLE key_move_records ("
        "account_id BIGINT NOT NULL REFERENCES accounts (id), "
        "move_id TEXT NOT NULL, "
        "kind INTEGER NOT NULL, "
        "uuid TEXT NOT NULL, "
        "device_id TEXT NOT NULL, "
        "updated_us BIGINT NOT NULL, "
        "payload TEXT NOT NULL, "
        "staged_us BIGINT NOT NULL, "
        "PRIMARY KEY (account_id, move_id, kind, uuid))"_s,
        u"CREATE INDEX key_move_records_by_age ON key_move_records (staged_us)"_s,
    };
}

// Version 4: entries carry one-time code secrets. Whether a record's kept version holds one goes
// with it (and with a staged version, so that a commit carries it over), so that a device whose
// protocol would drop them is refused at the cost of one index lookup; the index holds only the
// records with a secret. Records of earlier versions never held the field.
QStringList version4()
{
    return {
        u"ALTER TABLE records ADD COLUMN holds_secret BOOLEAN NOT NULL DEFAULT FALSE"_s,
        u"CREATE INDEX records_with_secret ON records (account_id) WHERE holds_secret"_s,
        u"ALTER TABLE key_move_records ADD COLUMN holds_secret BOOLEAN NOT NULL DEFAULT FALSE"_s,
    };
}

std::vector<Migration> migrations()
{
    // Version 2: a page that ends early looks up the later categories of the account.
    const QStringList version2{u"CREATE INDEX records_by_kind ON records (account_id, kind, seq)"_s};
    return {{1, version1(DbConnection::Dialect::Sqlite), version1(DbConnection::Dialect::Postgres)},
            {2, version2, version2},
            {3, version3(), version3()},
            {4, version4(), version4()}};
}

int storedVersion(DbConnection& db)
{
    DbRows& query = db.run(u"SELECT version FROM schema_version"_s);
    return query.next() ? query.value(0).toInt() : 0;
}

} // namespace

void SchemaMigrator::migrate(DbConnection& db, int upTo)
{
    const bool postgres = db.dialect() == DbConnection::Dialect::Postgres;
    db.inTransaction(DbConnection::TransactionKind::Write, [&] {
        if (postgres)
            db.run(u"SELECT pg_advisory_xact_lock(?)"_s, {kMigrationLockKey});
        db.execute(u"CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"_s);
        int version = storedVersion(db);
        if (version > kCurrentVersion)
            throw AppError(
                u"the database has schema version %1, newer than this server (%2)"_s.arg(version).arg(kCurrentVersion));
        const bool fresh = version == 0;
        for (const Migration& migration : migrations()) {
            if (migration.version <= version || migration.version > upTo)
                continue;
            for (const QString& statement : postgres ? migration.postgres : migration.sqlite)
                db.execute(statement);
            version = migration.version;
        }
        if (fresh)
            db.run(u"INSERT INTO schema_version (version) VALUES (?)"_s, {version});
        else
            db.run(u"UPDATE schema_version SET version = ?"_s, {version});
    });
}
