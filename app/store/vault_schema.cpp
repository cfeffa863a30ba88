#include "store/vault_schema.h"

#include "protocol/errors.h"
#include "store/vault_columns.h"
#include "store/vault_connection.h"
#include "store/vault_file_error.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <optional>

using namespace Qt::StringLiterals;

namespace VaultSchema {

namespace {

namespace Col = VaultColumns;

// Version 2 counts local changes (change_seq, sync_state); version 3 keeps the key's record
// (vault_key); version 4 gives entries a one-time code secret (totp). Files of earlier versions and
// of no version are brought up to date as they open; files of later ones are refused untouched.
constexpr int kSchemaVersion = 4;

struct ColumnDefinition
{
    QLatin1StringView name;
    QLatin1StringView type;
};

QString createTable(QLatin1StringView table, std::initializer_list<ColumnDefinition> columns,
                    const QString& constraint = QString())
{
    QStringList parts;
    for (const ColumnDefinition& column : columns)
        parts.append(QString(column.name + u' ' + column.type));
    if (!constraint.isEmpty())
        parts.append(constraint);
    return u"CREATE TABLE "_s + table + u" ("_s + parts.join(u", "_s) + u")"_s;
}

// Creation statements of schema version 1, categories first (passwords refers to it).
QStringList createVersion1()
{
    constexpr QLatin1StringView key{"INTEGER PRIMARY KEY AUTOINCREMENT"};
    constexpr QLatin1StringView uuid{"TEXT NOT NULL UNIQUE"};
    constexpr QLatin1StringView text{"TEXT"};
    constexpr QLatin1StringView requiredText{"TEXT NOT NULL"};
    constexpr QLatin1StringView flag{"INTEGER NOT NULL DEFAULT 0"};
    return {
        createTable(Col::kCategoriesTable, {{Col::kId, key},
                                            {Col::kUuid, uuid},
                                            {Col::kName, requiredText},
                                            {Col::kIconName, text},
                                            {Col::kIsDeleted, flag},
                                            {Col::kCreatedAt, requiredText},
                                            {Col::kUpdatedAt, requiredText}}),
        createTable(Col::kPasswordsTable,
                    {{Col::kId, key},
                     {Col::kUuid, uuid},
                     {Col::kCategoryId, "INTEGER"_L1},
                     {Col::kSite, requiredText},
                     {Col::kUsername, requiredText},
                     {Col::kPassword, requiredText},
                     {Col::kNotes, text},
                     {Col::kUrl, text},
                     {Col::kIsDeleted, flag},
                     {Col::kCreatedAt, requiredText},
                     {Col::kUpdatedAt, requiredText}},
                    u"FOREIGN KEY (%1) REFERENCES %2 (%3) ON DELETE SET NULL"_s.arg(Col::kCategoryId,
                                                                                    Col::kCategoriesTable, Col::kId)),
    };
}

// Version 2. Every local write of a row gives it the next number of one counter (change_seq); the
// synchronisation sends the rows numbered after the last one the server has taken (sent_change).
// Rows written by the merge of the server's changes keep their number: they are the server's
// already. A counter, unlike the rows' times, does not depend on the clock, which may be set back
// between two runs. The single row of sync_state lives in the vault file, so a copy of the file
// restored later carries the counter that fits its rows.
QStringList addChangeCounter()
{
    QStringList statements;
    for (const QLatin1StringView table : {Col::kCategoriesTable, Col::kPasswordsTable})
        statements.append(u"ALTER TABLE %1 ADD COLUMN %2 INTEGER NOT NULL DEFAULT 0"_s.arg(table, Col::kChangeSeq));
    for (const QLatin1StringView table : {Col::kCategoriesTable, Col::kPasswordsTable})
        statements.append(u"CREATE INDEX %1_by_change ON %1 (%2)"_s.arg(table, Col::kChangeSeq));
    statements.append(u"CREATE TABLE %1 (%2 INTEGER PRIMARY KEY CHECK (%2 = 1), %3 INTEGER NOT NULL, "
                      "%4 INTEGER NOT NULL)"_s.arg(Col::kSyncStateTable, Col::kId, Col::kLastChange, Col::kSentChange));
    statements.append(u"INSERT INTO %1 (%2, %3, %4) VALUES (1, 0, 0)"_s.arg(Col::kSyncStateTable, Col::kId,
                                                                            Col::kLastChange, Col::kSentChange));
    return statements;
}

// Version 3. The salt, the verification hash and the key generation of the key the fields are
// encrypted under, with the cloud token encrypted under that key, in a single row written in the
// same transaction as the fields: when the master password changes, the file holds either the
// old key's record and fields or the new key's, whatever happens to the program. Empty until the
// program copies the record from the preferences, where it was kept before.
QStringList addKeyRecord()
{
    return {u"CREATE TABLE %1 (%2 INTEGER PRIMARY KEY CHECK (%2 = 1), %3 TEXT NOT NULL, %4 TEXT NOT NULL, "
            "%5 INTEGER NOT NULL, %6 TEXT)"_s.arg(Col::kVaultKeyTable, Col::kId, Col::kMasterSalt, Col::kMasterHash,
                                                  Col::kKeyGeneration, Col::kApiToken)};
}

// Version 4. The entry's one-time code secret, encrypted like its other texts; NULL when it has
// none, so that the list can tell which entries have one without decrypting anything.
QStringList addTotpSecret()
{
    return {u"ALTER TABLE %1 ADD COLUMN %2 TEXT"_s.arg(Col::kPasswordsTable, Col::kTotp)};
}

// A failed read of the file. While the file is being examined, SQLite's answers for a file that is
// no database (SQLITE_NOTADB, 26) and for a damaged one (SQLITE_CORRUPT, 11) say what the file is;
// anything else (a lock, a read error) is a failure of the moment.
[[noreturn]] void throwReadError(const QSqlError& error, bool examining)
{
    const QString code = error.nativeErrorCode();
    if (examining && (code == u"26"_s || code == u"11"_s))
        throw VaultFileError(VaultFileError::Kind::Unreadable);
    throwSqlError(error);
}

// The rows of a one-column statement that only reads.
QStringList readColumn(QSqlDatabase& db, const QString& sql, bool examining)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(sql))
        throwReadError(query.lastError(), examining);
    QStringList values;
    while (query.next())
        values.append(query.value(0).toString());
    if (query.lastError().isValid())
        throwReadError(query.lastError(), examining);
    return values;
}

bool hasColumns(QSqlDatabase& db, const QString& table, const QStringList& columns, bool examining)
{
    const QStringList found = readColumn(db, u"SELECT name FROM pragma_table_info('%1')"_s.arg(table), examining);
    return std::all_of(columns.begin(), columns.end(), [&](const QString& column) { return found.contains(column); });
}

bool hasTable(QSqlDatabase& db, const QString& table)
{
    return !readColumn(db, u"SELECT name FROM sqlite_master WHERE type = 'table' AND name = '%1'"_s.arg(table), false)
                .isEmpty();
}

// Reads the schema version and the tables (SQLite's own "sqlite_…" tables aside) and says what the
// file is; throws VaultFileError when it is not one to open.
FileState classify(QSqlDatabase& db, bool examining)
{
    const QStringList version = readColumn(db, u"PRAGMA user_version"_s, examining);
    const qint64 userVersion = version.isEmpty() ? 0 : version.first().toLongLong();
    QStringList tables = readColumn(
        db, u"SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"_s,
        examining);
    tables.sort();

    if (userVersion > kSchemaVersion)
        throw VaultFileError(VaultFileError::Kind::Newer);
    // A database with nothing in it (one cut short while it was being made, for one) holds nothing to lose.
    if (userVersion == 0 && tables.isEmpty())
        return FileState::New;
    // Another program may well name its tables like ours: every column this program reads and
    // writes must be there too.
    const bool counted = userVersion >= 2;
    QStringList expected{Col::kCategoriesTable, Col::kPasswordsTable};
    if (counted)
        expected.append(Col::kSyncStateTable);
    if (userVersion >= 3)
        expected.append(Col::kVaultKeyTable);
    expected.sort();
    const QStringList counter = counted ? QStringList{Col::kChangeSeq} : QStringList();
    QStringList entryColumns = Col::names(Col::kPasswordColumns) + counter;
    if (userVersion < 4)
        entryColumns.removeOne(Col::kTotp);
    const bool ours = userVersion >= 0 && tables == expected &&
                      hasColumns(db, Col::kCategoriesTable, Col::names(Col::kCategoryColumns) + counter, examining) &&
                      hasColumns(db, Col::kPasswordsTable, entryColumns, examining);
    if (!ours)
        throw VaultFileError(VaultFileError::Kind::Foreign);
    return userVersion == kSchemaVersion ? FileState::Current : FileState::Earlier;
}

// Reads the file on a connection of its own that cannot write. Without a pending log SQLite is told
// the file cannot change, so that it makes no log, index or journal beside it; a pending log holds
// part of the file, so it is read as SQLite reads it, which needs the index.
FileState examineWithSqlite(const QString& path, const QString& readerName, bool walPending)
{
    QUrl address = QUrl::fromLocalFile(path);
    address.setQuery(walPending ? u"mode=ro"_s : u"immutable=1"_s);
    std::optional<FileState> state;
    std::exception_ptr failure;
    {
        QSqlDatabase reader = QSqlDatabase::addDatabase(u"QSQLITE"_s, readerName);
        reader.setConnectOptions(u"QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"_s);
        reader.setDatabaseName(address.toString(QUrl::FullyEncoded));
        try {
            if (!reader.open())
                throwReadError(reader.lastError(), true);
            // A damaged or cut-short file may still show a sound schema; every page is looked at.
            const QStringList problems = readColumn(reader, u"PRAGMA quick_check"_s, true);
            if (problems != QStringList{u"ok"_s})
                throw VaultFileError(VaultFileError::Kind::Unreadable);
            state = classify(reader, true);
        } catch (...) {
            failure = std::current_exception();
        }
        reader.close();
    }
    QSqlDatabase::removeDatabase(readerName);
    if (failure)
        std::rethrow_exception(failure);
    return *state;
}

} // namespace

FileState examineFile(const QString& path, const QString& readerName)
{
    const QFileInfo info(path);
    if (!info.exists() || (info.isFile() && info.size() == 0))
        return FileState::New;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(u"Error de la base de datos: "_s + file.errorString());
    // Every SQLite database starts with these 16 bytes, in a header of 100.
    static constexpr char kMagic[] = "SQLite format 3";
    const QByteArray header = file.read(100);
    if (header.size() < 100 || !header.startsWith(QByteArray::fromRawData(kMagic, sizeof kMagic)))
        throw VaultFileError(VaultFileError::Kind::Unreadable);
    file.close();

    // The index SQLite would make beside a file with a pending log goes again when the file is refused.
    const QString index = path + u"-shm"_s;
    const bool walPending = QFileInfo(path + u"-wal"_s).size() > 0;
    const bool hadIndex = QFileInfo::exists(index);
    try {
        return examineWithSqlite(path, readerName, walPending);
    } catch (...) {
        if (!hadIndex && QFileInfo::exists(index))
            QFile::remove(index);
        throw;
    }
}

void bringUpToDate(QSqlDatabase& db, VaultConnection& connection)
{
    const QString setVersion = u"PRAGMA user_version = %1"_s.arg(kSchemaVersion);
    switch (classify(db, false)) {
    case FileState::New:
        for (const QString& sql : createVersion1() + addChangeCounter() + addKeyRecord() + addTotpSecret())
            connection.execText(sql);
        connection.execText(setVersion);
        break;
    case FileState::Earlier: {
        QStringList statements;
        // The rows of a file without the counter all go to the server once more: it keeps what it has.
        if (!hasTable(db, Col::kSyncStateTable))
            statements += addChangeCounter() + markAllUnsentStatements();
        if (!hasTable(db, Col::kVaultKeyTable))
            statements += addKeyRecord();
        if (!hasColumns(db, Col::kPasswordsTable, {Col::kTotp}, false))
            statements += addTotpSecret();
        for (const QString& sql : statements)
            connection.execText(sql);
        connection.execText(setVersion);
        break;
    }
    case FileState::Current:
        break;
    }
}

const QStringList& markAllUnsentStatements()
{
    // Each table's rows get the numbers after the last one, in the order of their ids.
    static const QStringList statements = [] {
        QStringList list;
        for (const QLatin1StringView table : {Col::kCategoriesTable, Col::kPasswordsTable}) {
            list.append(u"UPDATE %1 SET %2 = (SELECT %3 FROM %4) + %5"_s.arg(table, Col::kChangeSeq, Col::kLastChange,
                                                                             Col::kSyncStateTable, Col::kId));
            list.append(u"UPDATE %1 SET %2 = %2 + (SELECT COALESCE(MAX(%3), 0) FROM %4)"_s.arg(
                Col::kSyncStateTable, Col::kLastChange, Col::kId, table));
        }
        return list;
    }();
    return statements;
}

const QStringList& companionSuffixes()
{
    static const QStringList suffixes = {u"-wal"_s, u"-shm"_s, u"-journal"_s};
    return suffixes;
}

} // namespace VaultSchema
