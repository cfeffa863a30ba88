#include "store/database_helper.h"

#include "crypto/crypto_service.h"
#include "crypto/secure_memory.h"
#include "protocol/clock.h"
#include "platform/owner_only_file.h"
#include "store/vault_file_error.h"
#include "protocol/change_order.h"
#include "protocol/change_record_keys.h"
#include "utils/console.h"
#include "protocol/errors.h"
#include "protocol/timestamps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QPromise>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QUuid>
#include <QWaitCondition>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Version 2 counts local changes (change_seq, sync_state); files of version 1 and of no version
// get the count as they open.
constexpr int kSchemaVersion = 2;

// Creation statements of schema version 1, categories first (passwords refers to it).
const QString kCreateCategories = u"CREATE TABLE categories ("
                                  "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                  "uuid TEXT NOT NULL UNIQUE, "
                                  "name TEXT NOT NULL, "
                                  "icon_name TEXT, "
                                  "is_deleted INTEGER NOT NULL DEFAULT 0, "
                                  "created_at TEXT NOT NULL, "
                                  "updated_at TEXT NOT NULL)"_s;
const QString kCreatePasswords = u"CREATE TABLE passwords ("
                                 "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                 "uuid TEXT NOT NULL UNIQUE, "
                                 "category_id INTEGER, "
                                 "site TEXT NOT NULL, "
                                 "username TEXT NOT NULL, "
                                 "password TEXT NOT NULL, "
                                 "notes TEXT, "
                                 "url TEXT, "
                                 "is_deleted INTEGER NOT NULL DEFAULT 0, "
                                 "created_at TEXT NOT NULL, "
                                 "updated_at TEXT NOT NULL, "
                                 "FOREIGN KEY (category_id) REFERENCES categories (id) ON DELETE SET NULL)"_s;

// Version 2. Every local write of a row gives it the next number of one counter (change_seq); the
// synchronisation sends the rows numbered after the last one the server has taken (sent_change).
// Rows written by the merge of the server's changes keep their number: they are the server's
// already. A counter, unlike the rows' times, does not depend on the clock, which may be set back
// between two runs. The single row of sync_state lives in the vault file, so a copy of the file
// restored later carries the counter that fits its rows.
const QStringList kAddChangeCounter = {
    u"ALTER TABLE categories ADD COLUMN change_seq INTEGER NOT NULL DEFAULT 0"_s,
    u"ALTER TABLE passwords ADD COLUMN change_seq INTEGER NOT NULL DEFAULT 0"_s,
    u"CREATE INDEX categories_by_change ON categories (change_seq)"_s,
    u"CREATE INDEX passwords_by_change ON passwords (change_seq)"_s,
    u"CREATE TABLE sync_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "last_change INTEGER NOT NULL, sent_change INTEGER NOT NULL)"_s,
    u"INSERT INTO sync_state (id, last_change, sent_change) VALUES (1, 0, 0)"_s,
};
// Gives every row a new number after the last one, so that all of them count as not sent.
const QStringList kMarkAllUnsent = {
    u"UPDATE categories SET change_seq = (SELECT last_change FROM sync_state) + id"_s,
    u"UPDATE sync_state SET last_change = last_change + (SELECT COALESCE(MAX(id), 0) FROM categories)"_s,
    u"UPDATE passwords SET change_seq = (SELECT last_change FROM sync_state) + id"_s,
    u"UPDATE sync_state SET last_change = last_change + (SELECT COALESCE(MAX(id), 0) FROM passwords)"_s,
};

// Columns in table order; the records and the category change records carry them in this order.
const QStringList kPasswordColumns = {u"id"_s,         u"uuid"_s,       u"category_id"_s, u"site"_s,
                                      u"username"_s,   u"password"_s,   u"notes"_s,       u"url"_s,
                                      u"is_deleted"_s, u"created_at"_s, u"updated_at"_s};
const QStringList kCategoryColumns = {u"id"_s,         u"uuid"_s,       u"name"_s,      u"icon_name"_s,
                                      u"is_deleted"_s, u"created_at"_s, u"updated_at"_s};

const QString kUuid = u"uuid"_s;
const QString kIsDeleted = u"is_deleted"_s;
const QString kUpdatedAt = u"updated_at"_s;
const QString kCategoryId = u"category_id"_s;
const QString kCategoryUuid = u"category_uuid"_s;

// What a server change may write. Its keys are network input: a key names a column only by being
// found here, and the statement text is built from these constants, never from the key.
enum class ValueKind { Text, Integer };
struct MergeColumn
{
    QString name;
    ValueKind kind;
};
struct MergeTable
{
    QString table;
    std::vector<MergeColumn> columns;
    QStringList dropped;              // keys the merge removes before the rest become columns
    bool carriesCategoryUuid = false; // "category_uuid" stands for the local category_id

    int indexOf(const QString& key) const
    {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (columns[i].name == key)
                return int(i);
        }
        return -1;
    }
};
const MergeTable kCategoryMerge{u"categories"_s,
                                {{u"uuid"_s, ValueKind::Text},
                                 {u"name"_s, ValueKind::Text},
                                 {u"is_deleted"_s, ValueKind::Integer},
                                 {u"created_at"_s, ValueKind::Text},
                                 {u"updated_at"_s, ValueKind::Text}},
                                {u"icon_name"_s, u"user_id"_s, u"id"_s}};
const MergeTable kPasswordMerge{u"passwords"_s,
                                {{u"uuid"_s, ValueKind::Text},
                                 {u"category_id"_s, ValueKind::Integer},
                                 {u"site"_s, ValueKind::Text},
                                 {u"username"_s, ValueKind::Text},
                                 {u"password"_s, ValueKind::Text},
                                 {u"notes"_s, ValueKind::Text},
                                 {u"url"_s, ValueKind::Text},
                                 {u"is_deleted"_s, ValueKind::Integer},
                                 {u"created_at"_s, ValueKind::Text},
                                 {u"updated_at"_s, ValueKind::Text}},
                                {u"id"_s},
                                true};

// A server change read against a table's columns. A bad key or value is kept, not thrown: like a
// failing statement it fails the phase only when the change is to be written.
struct ServerChange
{
    QJsonValue uuid;
    QJsonValue updatedAt;
    QJsonValue categoryUuid;
    bool deleted = false;
    std::vector<std::optional<QVariant>> values; // per column of the table; nullopt: not sent
    QString problem;
};

// A key quoted into an error message: a hostile key may be huge or hold line breaks.
QString quotedKey(const QString& key)
{
    QString shown = key.left(60);
    for (QChar& c : shown) {
        if (c.category() == QChar::Other_Control)
            c = u'?';
    }
    if (key.size() > shown.size())
        shown += u"…"_s;
    return u"\""_s + shown + u"\""_s;
}

[[noreturn]] void throwSqlError(const QSqlError& error)
{
    throw AppError(u"Error de la base de datos: "_s + error.text().trimmed());
}

// ---- what the vault file holds ----

const QString kCategoriesTable = u"categories"_s;
const QString kPasswordsTable = u"passwords"_s;
const QString kSyncStateTable = u"sync_state"_s;
const QString kChangeSeq = u"change_seq"_s;
// Beside the file: SQLite's write-ahead log and its index, and the rollback journal.
const QStringList kCompanionSuffixes = {u"-wal"_s, u"-shm"_s, u"-journal"_s};

// What an existing file is, as far as opening it goes. Every other case is refused.
enum class VaultFileState {
    New,     // nothing in it yet: gets the schema
    Earlier, // ours, of an earlier version (or from before the schema carried one): is brought up to date
    Current, // ours, as this version writes it
};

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

// Reads the schema version and the tables (SQLite's own "sqlite_…" tables aside) and says what the
// file is; throws VaultFileError when it is not one to open.
VaultFileState classify(QSqlDatabase& db, bool examining)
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
        return VaultFileState::New;
    // Another program may well name its tables like ours: every column this program reads and
    // writes must be there too.
    const bool counted = userVersion >= 2;
    const QStringList expected = counted ? QStringList{kCategoriesTable, kPasswordsTable, kSyncStateTable}
                                         : QStringList{kCategoriesTable, kPasswordsTable};
    const QStringList counter = counted ? QStringList{kChangeSeq} : QStringList();
    const bool ours = userVersion >= 0 && tables == expected &&
                      hasColumns(db, kCategoriesTable, kCategoryColumns + counter, examining) &&
                      hasColumns(db, kPasswordsTable, kPasswordColumns + counter, examining);
    if (!ours)
        throw VaultFileError(VaultFileError::Kind::Foreign);
    return userVersion == kSchemaVersion ? VaultFileState::Current : VaultFileState::Earlier;
}

ChangeOrder::Kind orderKind(const MergeTable& table);

[[noreturn]] void throwMergeError(const QString& detail)
{
    throw AppError(u"Cambio del servidor no aplicado: "_s + detail);
}

// Texts are selected as their UTF-8 bytes (see readable()); they become QStrings here.
QVariant normalised(QVariant value)
{
    if (value.typeId() == QMetaType::QByteArray)
        return QString::fromUtf8(*static_cast<const QByteArray*>(value.constData()));
    if (value.isNull())
        return QVariant();
    return value;
}

// A column as a select expression. The driver asks SQLite for every text in UTF-16, and SQLite's
// conversion costs more than the rest of a read; the UTF-8 bytes as stored convert much faster.
QString readable(const QString& column, const QString& table = QString())
{
    const QString name = table.isEmpty() ? column : table + u"."_s + column;
    if (column == u"id"_s || column == u"category_id"_s || column == u"is_deleted"_s)
        return name;
    return u"CAST("_s + name + u" AS BLOB)"_s;
}

QString selectList(const QStringList& columns)
{
    QStringList expressions;
    for (const QString& column : columns)
        expressions.append(readable(column));
    return expressions.join(u", "_s);
}

OrderedJson toJson(const QVariant& stored)
{
    const QVariant value = normalised(stored);
    if (value.isNull())
        return nullptr;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::ULongLong:
    case QMetaType::UInt:
        return OrderedJson(value.toLongLong());
    case QMetaType::Double:
        return OrderedJson(value.toDouble());
    default:
        return OrderedJson(value.toString());
    }
}

std::atomic<int> s_connectionCounter{0};

// The most writes one commit carries: a group is never held back waiting for more, so this only
// bounds how long the first write of a long queue waits for its commit.
constexpr std::size_t kMaxGroupSize = 256;

// A failure as the caller receives it. Kept with its own type (a VaultFileError stays one), and
// shared, since one failure may end every write of a group.
using Failure = std::shared_ptr<const AppError>;

Failure asFailure(const std::exception& error)
{
    if (const auto* appError = dynamic_cast<const AppError*>(&error))
        return Failure(appError->clone());
    return std::make_shared<const AppError>(u"Error de la base de datos: "_s + QString::fromUtf8(error.what()));
}

// One operation for the database thread. Its outcome is kept until the thread reports it, so that
// a write that ran inside a group is reported done only once the group's commit is on disk.
class DatabaseJob
{
public:
    explicit DatabaseJob(bool groupable)
        : m_groupable(groupable)
    {
    }
    virtual ~DatabaseJob() = default;
    DatabaseJob(const DatabaseJob&) = delete;
    DatabaseJob& operator=(const DatabaseJob&) = delete;

    // A write of one statement, which may share a commit with the writes queued after it.
    bool groupable() const { return m_groupable; }
    // Runs the work; a failure is kept as the outcome, never thrown.
    virtual void run() = 0;
    virtual const Failure& failure() const = 0;
    // Replaces a success with a failure: its write was not committed after all.
    virtual void fail(const Failure& error) = 0;
    // Hands the outcome to the caller's future.
    virtual void report() = 0;

private:
    bool m_groupable;
};

template <typename T, typename Work> class TypedJob final : public DatabaseJob
{
public:
    TypedJob(bool groupable, Work work)
        : DatabaseJob(groupable)
        , m_work(std::move(work))
    {
        m_promise.start();
    }

    QFuture<T> future() { return m_promise.future(); }

    void run() override
    {
        try {
            if constexpr (std::is_void_v<T>) {
                m_work();
                m_result.emplace();
            } else {
                m_result.emplace(m_work());
            }
        } catch (const std::exception& error) {
            m_failure = asFailure(error);
        } catch (...) {
            m_failure = std::make_shared<const AppError>(u"Error de la base de datos: error desconocido"_s);
        }
    }

    const Failure& failure() const override { return m_failure; }

    void fail(const Failure& error) override
    {
        if (!m_failure)
            m_failure = error;
    }

    void report() override
    {
        if (m_failure) {
            m_promise.setException(*m_failure);
        } else if constexpr (!std::is_void_v<T>) {
            m_promise.addResult(std::move(*m_result));
        }
        m_promise.finish();
    }

private:
    Work m_work;
    QPromise<T> m_promise;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> m_result;
    Failure m_failure;
};

} // namespace

struct DatabaseHelper::Private
{
    QString folder;
    QString path;
    Clock* clock = nullptr;
    CryptoService crypto;
    QString connectionName;

    // The database thread and its queue: jobs run one after another, in the order posted.
    std::unique_ptr<QThread> thread;
    QMutex mutex;
    QWaitCondition wake;
    std::deque<std::unique_ptr<DatabaseJob>> jobs;
    bool stopping = false;

    // Touched only on the database thread.
    QSqlDatabase db;
    bool isOpen = false;
    QHash<QString, QSqlQuery> statements;

    QString now() const { return formatUtcTimestamp(clock->nowMicrosecondsSinceEpoch()); }

    void runLoop();
    void post(std::unique_ptr<DatabaseJob> job);
    // The next job, waiting for one; nullptr once stopping with nothing queued.
    std::unique_ptr<DatabaseJob> takeJob();
    // The next job if it is already queued and may join a group; nullptr otherwise.
    std::unique_ptr<DatabaseJob> takeGroupableJob();
    bool groupableJobQueued();

    // Runs `work` on the database thread; its result or failure arrives through the future.
    template <typename Work> auto submit(Work work) -> QFuture<std::invoke_result_t<Work&>>;
    // The same for a write of one statement, which may share its commit with the writes queued next.
    template <typename Work> auto submitWrite(Work work) -> QFuture<std::invoke_result_t<Work&>>;
    template <typename Work> auto enqueue(bool groupable, Work work) -> QFuture<std::invoke_result_t<Work&>>;

    // ---- database thread only ----
    void runGroup(std::unique_ptr<DatabaseJob> first);
    void ensureOpen();
    void prepareFolder();
    VaultFileState examineFile();
    VaultFileState examineWithSqlite(bool walPending);
    void closeConnection();
    void deleteFiles();
    QSqlQuery& statement(const QString& sql);
    void exec(QSqlQuery& query);
    // A fixed statement without values, prepared once.
    void execStatement(const QString& sql);
    void execText(const QString& sql);
    RecordList readRecords(QSqlQuery& query, const QStringList& columns);
    void inTransaction(const std::function<void()>& body);

    struct Outcome
    {
        qint64 insertedId = 0;
        int changed = 0;
    };
    // One statement with every value bound; the query is left for its results to be read.
    QSqlQuery& run(const QString& sql, const QVariantList& bound);
    // One statement with every value bound.
    Outcome write(const QString& sql, const QVariantList& bound);

    RecordList liveRecords(const QString& table, const QStringList& columns);
    int markDeleted(const QString& table, qint64 id, const QString& now);
    // The next number of the local change counter.
    qint64 nextChange();
    // The time for a new version of a row: now, or a millisecond after the row's own time when the
    // clock has been set back since; a local change always wins over the version it replaces.
    QString stampAfter(const QString& table, qint64 id, const QString& now);
    QList<OrderedJson> entryChanges(const QString& condition, const QVariantList& bound, QList<qint64>* changeSeqs);
    QList<OrderedJson> categoryChanges(const QString& condition, const QVariantList& bound,
                                       QList<qint64>* changeSeqs);
    QString localTieText(const MergeTable& table, const QString& uuid);

    // site, category_id, username, password, notes, url: the texts encrypted in this order.
    QVariantList encryptEntry(const QVariantMap& values, const VaultKey& key) const;
    QString encryptField(const QVariantMap& values, const QString& field, const VaultKey& key) const;
    QString encryptText(const QString& plainText, const VaultKey& key) const;
    static QVariant categoryIdOf(const QVariantMap& values);

    struct Write
    {
        QString sql;
        QVariantList values;
    };
    QHash<quint32, QString> mergeStatements; // by table, kind and columns sent
    Write planWrite(const MergeTable& table, const ServerChange& change, bool insert);
    std::optional<QString> lookupUpdatedAt(const QString& table, const QJsonValue& uuid);
    QVariant lookupCategoryId(const QJsonValue& uuid, QHash<QString, QVariant>& cache);
    std::vector<Write> planPhase(const MergeTable& table, const QJsonArray& changes);
    void commitPhase(const std::vector<Write>& writes);
};

// ---- the database thread -------------------------------------------------------------------------

void DatabaseHelper::Private::runLoop()
{
    while (std::unique_ptr<DatabaseJob> job = takeJob()) {
        if (job->groupable() && groupableJobQueued()) {
            runGroup(std::move(job));
        } else {
            job->run();
            job->report();
        }
    }
    // The connection belongs to this thread: it is closed here, never from the owner's.
    closeConnection();
}

std::unique_ptr<DatabaseJob> DatabaseHelper::Private::takeJob()
{
    QMutexLocker lock(&mutex);
    while (jobs.empty() && !stopping)
        wake.wait(&mutex);
    if (jobs.empty())
        return nullptr; // stopping, and everything queued before has run
    std::unique_ptr<DatabaseJob> job = std::move(jobs.front());
    jobs.pop_front();
    return job;
}

std::unique_ptr<DatabaseJob> DatabaseHelper::Private::takeGroupableJob()
{
    QMutexLocker lock(&mutex);
    if (jobs.empty() || !jobs.front()->groupable())
        return nullptr;
    std::unique_ptr<DatabaseJob> job = std::move(jobs.front());
    jobs.pop_front();
    return job;
}

bool DatabaseHelper::Private::groupableJobQueued()
{
    QMutexLocker lock(&mutex);
    return !jobs.empty() && jobs.front()->groupable();
}

void DatabaseHelper::Private::post(std::unique_ptr<DatabaseJob> job)
{
    QMutexLocker lock(&mutex);
    jobs.push_back(std::move(job));
    wake.wakeOne();
}

template <typename Work>
auto DatabaseHelper::Private::enqueue(bool groupable, Work work) -> QFuture<std::invoke_result_t<Work&>>
{
    auto job = std::make_unique<TypedJob<std::invoke_result_t<Work&>, Work>>(groupable, std::move(work));
    auto future = job->future();
    post(std::move(job));
    return future;
}

template <typename Work> auto DatabaseHelper::Private::submit(Work work) -> QFuture<std::invoke_result_t<Work&>>
{
    return enqueue(false, std::move(work));
}

template <typename Work> auto DatabaseHelper::Private::submitWrite(Work work) -> QFuture<std::invoke_result_t<Work&>>
{
    return enqueue(true, std::move(work));
}

// Every commit waits for the disk (synchronous=FULL), so writes that are already queued share one:
// the import keeps dozens of entries queued, and one commit each would cost a disk sync per entry.
// Each write runs inside its own savepoint, so a failing one is undone alone and fails alone. No
// future of the group is fulfilled before the commit is done, so "done" still means "on disk".
// The group takes only writes that are already waiting, up to the first job of another kind: a
// read queued after writes sees them.
void DatabaseHelper::Private::runGroup(std::unique_ptr<DatabaseJob> first)
{
    try {
        ensureOpen();
        execStatement(u"BEGIN IMMEDIATE"_s);
    } catch (const std::exception&) {
        // No transaction to share: the write runs on its own and meets the same fault itself.
        first->run();
        first->report();
        return;
    }

    std::vector<std::unique_ptr<DatabaseJob>> group;
    Failure groupFailure; // the transaction is gone: nothing of the group was kept
    for (std::unique_ptr<DatabaseJob> job = std::move(first); job;
         job = group.size() < kMaxGroupSize ? takeGroupableJob() : nullptr) {
        try {
            execStatement(u"SAVEPOINT job"_s);
            job->run();
            if (job->failure())
                execStatement(u"ROLLBACK TO job"_s);
            execStatement(u"RELEASE job"_s);
        } catch (const std::exception& error) {
            // SQLite ends the whole transaction on some faults (a full disk, RAISE(ROLLBACK)); the
            // savepoint is then gone with every write before it.
            groupFailure = job->failure() ? job->failure() : asFailure(error);
        }
        group.push_back(std::move(job));
        if (groupFailure)
            break;
    }
    if (!groupFailure) {
        try {
            execStatement(u"COMMIT"_s);
        } catch (const std::exception& error) {
            groupFailure = asFailure(error);
        }
    }
    if (groupFailure) {
        QSqlQuery rollback(db);
        rollback.exec(u"ROLLBACK"_s); // fails harmlessly when SQLite already rolled back
        for (const auto& job : group)
            job->fail(groupFailure);
    }
    for (const auto& job : group)
        job->report();
}

// ---- connection ------------------------------------------------------------------------------------

void DatabaseHelper::Private::ensureOpen()
{
    if (isOpen)
        return;
    prepareFolder();
    // Nothing is written before the file is known to be one to open; a refusal leaves it as it was
    // and is met again on every later try, until the file is replaced.
    const VaultFileState examined = examineFile();
    // A new file is made owner-only before SQLite opens it, and SQLite gives its log, index and
    // journal the mode of the file. One an earlier version left open to others is narrowed.
    if (examined == VaultFileState::New)
        createOwnerOnlyFile(path);
    for (const QString& suffix : QStringList{QString()} + kCompanionSuffixes)
        narrowFileToOwnerOnly(path + suffix);

    db = QSqlDatabase::addDatabase(u"QSQLITE"_s, connectionName);
    db.setDatabaseName(path);
    try {
        if (!db.open())
            throwSqlError(db.lastError());
        // A committed write must survive a crash of the process and a power cut: write-ahead log,
        // synced on every commit (measured against the rollback journal in bench/store_bench).
        {
            QSqlQuery mode(db);
            if (!mode.exec(u"PRAGMA journal_mode=WAL"_s))
                throwSqlError(mode.lastError());
            if (!mode.next() || mode.value(0).toString().compare(u"wal"_s, Qt::CaseInsensitive) != 0)
                throw AppError(u"Error de la base de datos: no se pudo activar el registro de escritura"_s);
        }
        execText(u"PRAGMA synchronous=FULL"_s);
        isOpen = true;
        // Judged again inside the transaction, on what this connection sees.
        inTransaction([this] {
            switch (classify(db, false)) {
            case VaultFileState::New:
                execText(kCreateCategories);
                execText(kCreatePasswords);
                for (const QString& sql : kAddChangeCounter)
                    execText(sql);
                execText(u"PRAGMA user_version = %1"_s.arg(kSchemaVersion));
                break;
            case VaultFileState::Earlier:
                // The rows of an earlier version all go to the server once more: it keeps what it has.
                for (const QString& sql : kAddChangeCounter + kMarkAllUnsent)
                    execText(sql);
                execText(u"PRAGMA user_version = %1"_s.arg(kSchemaVersion));
                break;
            case VaultFileState::Current:
                break;
            }
        });
    } catch (...) {
        closeConnection();
        throw;
    }
}

// The vault's folder and the program's data folder holding it are owner-only: a listing of them
// tells when the vault was last written. A vault folder placed right in the home folder or at the
// top of the file system never narrows those.
void DatabaseHelper::Private::prepareFolder()
{
    try {
        const QString parent = QFileInfo(QDir::cleanPath(folder)).absolutePath();
        if (!QDir(parent).isRoot() && QDir(parent) != QDir::home())
            ensureOwnerOnlyFolder(parent);
        ensureOwnerOnlyFolder(folder);
    } catch (const AppError&) {
        throw AppError(u"No se pudo crear la carpeta de la base de datos: "_s + folder);
    }
}

VaultFileState DatabaseHelper::Private::examineFile()
{
    const QFileInfo info(path);
    if (!info.exists() || (info.isFile() && info.size() == 0))
        return VaultFileState::New;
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
        return examineWithSqlite(walPending);
    } catch (...) {
        if (!hadIndex && QFileInfo::exists(index))
            QFile::remove(index);
        throw;
    }
}

// Reads the file on a connection of its own that cannot write. Without a pending log SQLite is told
// the file cannot change, so that it makes no log, index or journal beside it; a pending log holds
// part of the file, so it is read as SQLite reads it, which needs the index.
VaultFileState DatabaseHelper::Private::examineWithSqlite(bool walPending)
{
    QUrl address = QUrl::fromLocalFile(path);
    address.setQuery(walPending ? u"mode=ro"_s : u"immutable=1"_s);
    const QString readerName = connectionName + u"-examine"_s;
    std::optional<VaultFileState> state;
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

void DatabaseHelper::Private::closeConnection()
{
    statements.clear();
    if (db.isValid())
        db.close();
    db = QSqlDatabase();
    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::removeDatabase(connectionName);
    isOpen = false;
}

void DatabaseHelper::Private::deleteFiles()
{
    // Companions first: a stale journal or log beside a new file would be replayed into it.
    for (const QString& suffix : kCompanionSuffixes + QStringList{QString()}) {
        QFile file(path + suffix);
        if (file.exists() && !file.remove())
            consoleLine(u"Error al eliminar el archivo de la base de datos: "_s + file.errorString());
    }
}

QSqlQuery& DatabaseHelper::Private::statement(const QString& sql)
{
    auto it = statements.find(sql);
    if (it == statements.end()) {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.prepare(sql))
            throwSqlError(query.lastError());
        it = statements.insert(sql, query);
    }
    return *it;
}

void DatabaseHelper::Private::exec(QSqlQuery& query)
{
    if (!query.exec()) {
        const QSqlError error = query.lastError();
        query.finish();
        throwSqlError(error);
    }
}

void DatabaseHelper::Private::execStatement(const QString& sql)
{
    QSqlQuery& query = statement(sql);
    exec(query);
    query.finish();
}

void DatabaseHelper::Private::execText(const QString& sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        throwSqlError(query.lastError());
}

void DatabaseHelper::Private::inTransaction(const std::function<void()>& body)
{
    execText(u"BEGIN IMMEDIATE"_s);
    try {
        body();
        execText(u"COMMIT"_s);
    } catch (...) {
        QSqlQuery rollback(db);
        rollback.exec(u"ROLLBACK"_s);
        throw;
    }
}

RecordList DatabaseHelper::Private::readRecords(QSqlQuery& query, const QStringList& columns)
{
    // Every record is a copy of one template, so the keys are shared; only the values are set per row.
    Record shape;
    for (const QString& column : columns)
        shape.insert(column, QVariant());
    std::vector<int> indexOfKey; // the template's (sorted) key order → column index
    for (auto it = shape.cbegin(); it != shape.cend(); ++it)
        indexOfKey.push_back(int(columns.indexOf(it.key())));

    RecordList records;
    while (query.next()) {
        Record record = shape;
        int i = 0;
        for (auto it = record.begin(); it != record.end(); ++it, ++i)
            it.value() = normalised(query.value(indexOfKey[std::size_t(i)]));
        records.append(std::move(record));
    }
    query.finish();
    return records;
}

// ---- records ---------------------------------------------------------------------------------------

QSqlQuery& DatabaseHelper::Private::run(const QString& sql, const QVariantList& bound)
{
    QSqlQuery& query = statement(sql);
    for (qsizetype i = 0; i < bound.size(); ++i)
        query.bindValue(int(i), bound[i]);
    exec(query);
    return query;
}

DatabaseHelper::Private::Outcome DatabaseHelper::Private::write(const QString& sql, const QVariantList& bound)
{
    QSqlQuery& query = run(sql, bound);
    const Outcome outcome{query.lastInsertId().toLongLong(), query.numRowsAffected()};
    query.finish();
    return outcome;
}

RecordList DatabaseHelper::Private::liveRecords(const QString& table, const QStringList& columns)
{
    ensureOpen();
    QSqlQuery& query = statement(u"SELECT "_s + selectList(columns) + u" FROM "_s + table + u" WHERE is_deleted = ?"_s);
    query.bindValue(0, 0);
    exec(query);
    return readRecords(query, columns);
}

// Deletion keeps the row, marked, so that it reaches the server and the other devices.
int DatabaseHelper::Private::markDeleted(const QString& table, qint64 id, const QString& now)
{
    ensureOpen();
    const QString stamp = stampAfter(table, id, now);
    return write(u"UPDATE "_s + table + u" SET is_deleted = ?, updated_at = ?, change_seq = ? WHERE id = ?"_s,
                 {1, stamp, nextChange(), id})
        .changed;
}

qint64 DatabaseHelper::Private::nextChange()
{
    QSqlQuery& query = statement(u"UPDATE sync_state SET last_change = last_change + 1 RETURNING last_change"_s);
    exec(query);
    if (!query.next())
        throw AppError(u"Error de la base de datos: falta el contador de cambios"_s);
    const qint64 change = query.value(0).toLongLong();
    query.finish();
    return change;
}

QString DatabaseHelper::Private::stampAfter(const QString& table, qint64 id, const QString& now)
{
    QSqlQuery& query = statement(u"SELECT updated_at FROM "_s + table + u" WHERE id = ?"_s);
    query.bindValue(0, id);
    exec(query);
    const std::optional<qint64> previous = query.next() ? parseIsoTimestampMicros(query.value(0).toString())
                                                        : std::nullopt;
    query.finish();
    const std::optional<qint64> current = parseIsoTimestampMicros(now);
    if (previous && current && *previous >= *current)
        return formatUtcTimestamp(*previous + 1000);
    return now;
}

QVariantList DatabaseHelper::Private::encryptEntry(const QVariantMap& values, const VaultKey& key) const
{
    // Each encryption finishes before the next; the first failure leaves the statement unrun.
    QVariantList fields;
    fields.append(encryptField(values, u"site"_s, key));
    fields.append(categoryIdOf(values));
    for (const QString& field : {u"username"_s, u"password"_s, u"notes"_s, u"url"_s})
        fields.append(encryptField(values, field, key));
    return fields;
}

QString DatabaseHelper::Private::encryptField(const QVariantMap& values, const QString& field,
                                              const VaultKey& key) const
{
    const QVariant value = values.value(field);
    if (value.isNull())
        return encryptText(QString(), key);
    if (value.typeId() != QMetaType::QString)
        throw AppError(u"Valor no válido en \"%1\": se esperaba un texto"_s.arg(field));
    return encryptText(value.toString(), key);
}

QString DatabaseHelper::Private::encryptText(const QString& plainText, const VaultKey& key) const
{
    // The empty text is stored as "", never NULL: a null QString would be bound as NULL.
    const QString encrypted = crypto.encrypt(plainText, key);
    return encrypted.isNull() ? u""_s : encrypted;
}

QVariant DatabaseHelper::Private::categoryIdOf(const QVariantMap& values)
{
    const QVariant value = values.value(kCategoryId);
    if (value.isNull())
        return QVariant();
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::QString: {
        if (value.toString().isEmpty())
            return QVariant();
        bool ok = false;
        const qint64 id = value.toString().toLongLong(&ok);
        if (ok)
            return id;
        break;
    }
    default:
        break;
    }
    throw AppError(u"Valor no válido en \"category_id\": se esperaba el número de una categoría"_s);
}

// ---- merge -----------------------------------------------------------------------------------------

namespace {

ServerChange readChange(const MergeTable& table, const QJsonValue& item)
{
    if (!item.isObject())
        throwMergeError(u"un cambio no es un objeto JSON"_s);
    const QJsonObject object = item.toObject();
    ServerChange change;
    change.values.resize(table.columns.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        const QJsonValue value = it.value();
        if (key == kIsDeleted) {
            // Deleted only when it is the JSON value true; anything else (1 included) is live.
            change.deleted = value == QJsonValue(true);
            continue;
        }
        if (table.dropped.contains(key))
            continue;
        if (table.carriesCategoryUuid && key == kCategoryUuid) {
            change.categoryUuid = value;
            continue;
        }
        if (key == kUuid)
            change.uuid = value;
        else if (key == kUpdatedAt)
            change.updatedAt = value;
        const int column = table.indexOf(key);
        if (column < 0) {
            if (change.problem.isEmpty())
                change.problem = u"la clave %1 no es una columna de %2"_s.arg(quotedKey(key), table.table);
            continue;
        }
        auto& slot = change.values[std::size_t(column)];
        if (value.isNull())
            slot = QVariant();
        else if (table.columns[std::size_t(column)].kind == ValueKind::Text && value.isString())
            slot = value.toString();
        else if (table.columns[std::size_t(column)].kind == ValueKind::Integer && value.isDouble())
            slot = qint64(value.toDouble());
        else if (change.problem.isEmpty())
            change.problem = u"valor de tipo no válido en %1"_s.arg(quotedKey(key));
    }
    change.values[std::size_t(table.indexOf(kIsDeleted))] = change.deleted ? 1 : 0;
    return change;
}

// The time of a server change, which must be an ISO 8601 text; a row is only ever written with a
// time that later merges can compare.
qint64 changeTime(const ServerChange& change)
{
    const auto micros =
        change.updatedAt.isString() ? parseIsoTimestampMicros(change.updatedAt.toString()) : std::nullopt;
    if (!micros)
        throwMergeError(u"\"updated_at\" falta o no es una fecha ISO 8601"_s);
    return *micros;
}

ChangeOrder::Kind orderKind(const MergeTable& table)
{
    return &table == &kPasswordMerge ? ChangeOrder::Kind::Entry : ChangeOrder::Kind::Category;
}

qint64 storedTime(const QString& text)
{
    const auto micros = parseIsoTimestampMicros(text);
    if (!micros)
        throwMergeError(u"la fecha guardada %1 no es una fecha ISO 8601"_s.arg(quotedKey(text)));
    return *micros;
}

} // namespace

DatabaseHelper::Private::Write DatabaseHelper::Private::planWrite(const MergeTable& table, const ServerChange& change,
                                                                  bool insert)
{
    if (!change.problem.isEmpty())
        throwMergeError(change.problem);
    Write write;
    quint32 sent = 0;
    for (std::size_t i = 0; i < change.values.size(); ++i) {
        if (change.values[i]) {
            sent |= 1u << i;
            write.values.append(*change.values[i]);
        }
    }
    if (!insert)
        write.values.append(change.uuid.toString());

    const quint32 shape = sent | (insert ? 1u << 30 : 0) | (&table == &kPasswordMerge ? 1u << 29 : 0);
    auto known = mergeStatements.constFind(shape);
    if (known == mergeStatements.cend()) {
        // Built from the fixed column names, in the table's order, whatever order the keys came in.
        QStringList names;
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            if (sent & (1u << i))
                names.append(table.columns[i].name);
        }
        const QString sql =
            insert ? u"INSERT INTO %1 (%2) VALUES (%3)"_s.arg(table.table, names.join(u", "_s),
                                                              QStringList(names.size(), u"?"_s).join(u", "_s))
                   : u"UPDATE %1 SET %2 = ? WHERE uuid = ?"_s.arg(table.table, names.join(u" = ?, "_s));
        known = mergeStatements.insert(shape, sql);
    }
    write.sql = *known;
    return write;
}

// The stored updated_at of the row with that uuid, or nullopt when there is none.
std::optional<QString> DatabaseHelper::Private::lookupUpdatedAt(const QString& table, const QJsonValue& uuid)
{
    if (uuid.isNull() || uuid.isUndefined())
        return std::nullopt; // no row has a NULL uuid
    if (!uuid.isString())
        throwMergeError(u"valor de tipo no válido en \"uuid\""_s);
    QSqlQuery& query = statement(u"SELECT updated_at FROM %1 WHERE uuid = ?"_s.arg(table));
    query.bindValue(0, uuid.toString());
    exec(query);
    std::optional<QString> found;
    if (query.next())
        found = query.value(0).toString();
    query.finish();
    return found;
}

QVariant DatabaseHelper::Private::lookupCategoryId(const QJsonValue& uuid, QHash<QString, QVariant>& cache)
{
    if (uuid.isNull() || uuid.isUndefined())
        return QVariant();
    if (!uuid.isString())
        throwMergeError(u"valor de tipo no válido en \"category_uuid\""_s);
    const QString text = uuid.toString();
    if (const auto cached = cache.constFind(text); cached != cache.constEnd())
        return *cached;
    QSqlQuery& query = statement(u"SELECT id FROM categories WHERE uuid = ?"_s);
    query.bindValue(0, text);
    exec(query);
    QVariant id;
    if (query.next())
        id = query.value(0).toLongLong();
    query.finish();
    cache.insert(text, id);
    return id;
}

// The fields of the local row with that uuid that decide a tie (see ChangeOrder).
QString DatabaseHelper::Private::localTieText(const MergeTable& table, const QString& uuid)
{
    namespace Keys = ChangeRecordKeys;
    const bool entries = &table == &kPasswordMerge;
    QSqlQuery& query =
        statement(entries ? u"SELECT p.site, p.username, p.password, p.notes, p.url, p.created_at, c.uuid, p.is_deleted "
                            "FROM passwords AS p LEFT JOIN categories AS c ON c.id = p.category_id WHERE p.uuid = ?"_s
                          : u"SELECT name, created_at, is_deleted FROM categories WHERE uuid = ?"_s);
    query.bindValue(0, uuid);
    exec(query);
    QJsonObject row;
    if (query.next()) {
        const std::vector<const char*> keys =
            entries ? std::vector<const char*>{Keys::kSite, Keys::kUsername, Keys::kPassword,    Keys::kNotes,
                                               Keys::kUrl,  Keys::kCreatedAt, Keys::kCategoryUuid}
                    : std::vector<const char*>{Keys::kName, Keys::kCreatedAt};
        for (std::size_t i = 0; i < keys.size(); ++i)
            row.insert(QLatin1StringView(keys[i]), query.value(int(i)).toString());
        row.insert(QLatin1StringView(Keys::kIsDeleted), query.value(int(keys.size())).toLongLong() == 1);
    }
    query.finish();
    return ChangeOrder::tieText(orderKind(table), row);
}

std::vector<DatabaseHelper::Private::Write> DatabaseHelper::Private::planPhase(const MergeTable& table,
                                                                               const QJsonArray& changes)
{
    std::vector<Write> writes;
    writes.reserve(std::size_t(changes.size()));
    QHash<QString, QVariant> categoryIds; // the lookups of this phase all see the same database
    for (const QJsonValue& item : changes) {
        ServerChange change = readChange(table, item);
        if (table.carriesCategoryUuid) {
            // Always written, so an entry whose category is unknown here loses its category.
            change.values[std::size_t(table.indexOf(kCategoryId))] = lookupCategoryId(change.categoryUuid, categoryIds);
        }
        const std::optional<QString> stored = lookupUpdatedAt(table.table, change.uuid);
        if (!stored) {
            if (!change.deleted) {
                changeTime(change);
                writes.push_back(planWrite(table, change, true));
            }
        } else {
            const qint64 incoming = changeTime(change);
            const qint64 local = storedTime(*stored);
            // Two versions of one instant: the rule the server applies too decides, so every
            // device ends with the same one.
            const bool wins = incoming != local
                                  ? incoming > local
                                  : ChangeOrder::replaces(incoming, ChangeOrder::tieText(orderKind(table), item.toObject()),
                                                          local, localTieText(table, change.uuid.toString()));
            if (wins)
                writes.push_back(planWrite(table, change, false));
        }
    }
    return writes;
}

void DatabaseHelper::Private::commitPhase(const std::vector<Write>& writes)
{
    if (writes.empty())
        return;
    inTransaction([&] {
        for (const Write& planned : writes)
            write(planned.sql, planned.values);
    });
}

// ---- DatabaseHelper --------------------------------------------------------------------------------

DatabaseHelper::DatabaseHelper(QString databaseFolder, Clock* clock)
    : d(std::make_unique<Private>())
{
    d->folder = std::move(databaseFolder);
    d->path = QDir(d->folder).filePath(u"passwords.db"_s);
    d->clock = clock ? clock : &systemClock();
    d->connectionName = u"vault-%1"_s.arg(s_connectionCounter.fetch_add(1));
    d->thread.reset(QThread::create([p = d.get()] { p->runLoop(); }));
    d->thread->setObjectName(u"vault-database"_s);
    d->thread->start();
}

DatabaseHelper::~DatabaseHelper()
{
    {
        QMutexLocker lock(&d->mutex);
        d->stopping = true;
        d->wake.wakeAll();
    }
    d->thread->wait();
}

QString DatabaseHelper::databasePath() const
{
    return d->path;
}

QFuture<void> DatabaseHelper::open()
{
    return d->submit([p = d.get()] { p->ensureOpen(); });
}

// The plain texts are let go before the caller hears back: the caller then holds the last copies
// and can wipe them (see releaseTexts).
QFuture<qint64> DatabaseHelper::addPassword(QVariantMap values, VaultKey key)
{
    return d->submitWrite([p = d.get(), values = std::move(values), key = std::move(key), now = d->now()]() mutable {
        const auto release = qScopeGuard([&values] { releaseTexts(values); });
        p->ensureOpen();
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QVariantList fields = p->encryptEntry(values, key);
        return p
            ->write(u"INSERT INTO passwords (uuid, site, category_id, username, password, notes, url, "
                    "is_deleted, created_at, updated_at, change_seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"_s,
                    QVariantList{uuid} + fields + QVariantList{0, now, now, p->nextChange()})
            .insertedId;
    });
}

QFuture<int> DatabaseHelper::updatePassword(qint64 id, QVariantMap values, VaultKey key)
{
    return d->submitWrite(
        [p = d.get(), id, values = std::move(values), key = std::move(key), now = d->now()]() mutable {
            const auto release = qScopeGuard([&values] { releaseTexts(values); });
            p->ensureOpen();
            const QVariantList fields = p->encryptEntry(values, key);
            const QString stamp = p->stampAfter(u"passwords"_s, id, now);
            return p
                ->write(u"UPDATE passwords SET site = ?, category_id = ?, username = ?, password = ?, notes = ?, "
                        "url = ?, updated_at = ?, change_seq = ? WHERE id = ?"_s,
                        fields + QVariantList{stamp, p->nextChange(), id})
                .changed;
        });
}

QFuture<int> DatabaseHelper::deletePassword(qint64 id)
{
    return d->submitWrite([p = d.get(), id, now = d->now()] { return p->markDeleted(u"passwords"_s, id, now); });
}

QFuture<RecordList> DatabaseHelper::getAllPasswords()
{
    return d->submit([p = d.get()] { return p->liveRecords(u"passwords"_s, kPasswordColumns); });
}

QFuture<qint64> DatabaseHelper::addCategory(QString name, VaultKey key)
{
    return d->submitWrite([p = d.get(), name = std::move(name), key = std::move(key), now = d->now()] {
        p->ensureOpen();
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString encrypted = p->encryptText(name, key);
        return p
            ->write(u"INSERT INTO categories (uuid, name, created_at, updated_at, change_seq) VALUES (?, ?, ?, ?, ?)"_s,
                    {uuid, encrypted, now, now, p->nextChange()})
            .insertedId;
    });
}

QFuture<int> DatabaseHelper::updateCategory(qint64 id, QString name, VaultKey key)
{
    return d->submitWrite([p = d.get(), id, name = std::move(name), key = std::move(key), now = d->now()] {
        p->ensureOpen();
        const QString encrypted = p->encryptText(name, key);
        const QString stamp = p->stampAfter(u"categories"_s, id, now);
        return p
            ->write(u"UPDATE categories SET name = ?, updated_at = ?, change_seq = ? WHERE id = ?"_s,
                    {encrypted, stamp, p->nextChange(), id})
            .changed;
    });
}

QFuture<int> DatabaseHelper::deleteCategory(qint64 id)
{
    return d->submitWrite([p = d.get(), id, now = d->now()] { return p->markDeleted(u"categories"_s, id, now); });
}

QFuture<RecordList> DatabaseHelper::getAllCategories()
{
    return d->submit([p = d.get()] { return p->liveRecords(u"categories"_s, kCategoryColumns); });
}

QFuture<QList<OrderedJson>> DatabaseHelper::getPasswordChangesSince(QString since)
{
    return d->submit([p = d.get(), since = std::move(since)] {
        p->ensureOpen();
        // A null text would bind as NULL.
        return p->entryChanges(u"p.updated_at > ?"_s, {since.isNull() ? u""_s : since}, nullptr);
    });
}

QFuture<QList<OrderedJson>> DatabaseHelper::getCategoryChangesSince(QString since)
{
    return d->submit([p = d.get(), since = std::move(since)] {
        p->ensureOpen();
        return p->categoryChanges(u"updated_at > ?"_s, {since.isNull() ? u""_s : since}, nullptr);
    });
}

QFuture<LocalChanges> DatabaseHelper::getUnsentChanges(int limit)
{
    return d->submit([p = d.get(), limit] {
        p->ensureOpen();
        qint64 sent = 0;
        {
            QSqlQuery& query = p->statement(u"SELECT sent_change FROM sync_state"_s);
            p->exec(query);
            if (query.next())
                sent = query.value(0).toLongLong();
            query.finish();
        }
        // The first `limit` of both tables together, in counter order: each table's first
        // `limit` + 1 hold them, and tell whether more are left.
        QList<qint64> categorySeqs;
        QList<qint64> entrySeqs;
        const QVariantList bound{sent, qint64(limit) + 1};
        QList<OrderedJson> categories =
            p->categoryChanges(u"change_seq > ? ORDER BY change_seq LIMIT ?"_s, bound, &categorySeqs);
        QList<OrderedJson> entries =
            p->entryChanges(u"p.change_seq > ? ORDER BY p.change_seq LIMIT ?"_s, bound, &entrySeqs);
        LocalChanges changes;
        qsizetype c = 0;
        qsizetype e = 0;
        while (c + e < limit && (c < categorySeqs.size() || e < entrySeqs.size())) {
            if (e == entrySeqs.size() || (c < categorySeqs.size() && categorySeqs[c] < entrySeqs[e]))
                changes.lastChange = categorySeqs[c++];
            else
                changes.lastChange = entrySeqs[e++];
        }
        changes.more = c < categorySeqs.size() || e < entrySeqs.size();
        categories.resize(c);
        entries.resize(e);
        changes.categoryChanges = std::move(categories);
        changes.passwordChanges = std::move(entries);
        return changes;
    });
}

QFuture<void> DatabaseHelper::markSent(qint64 lastChange)
{
    return d->submit([p = d.get(), lastChange] {
        p->ensureOpen();
        p->write(u"UPDATE sync_state SET sent_change = MAX(sent_change, ?)"_s, {lastChange});
    });
}

QFuture<void> DatabaseHelper::markAllUnsent()
{
    return d->submit([p = d.get()] {
        p->ensureOpen();
        p->inTransaction([p] {
            for (const QString& sql : kMarkAllUnsent)
                p->execStatement(sql);
        });
    });
}

QList<OrderedJson> DatabaseHelper::Private::entryChanges(const QString& condition, const QVariantList& bound,
                                                         QList<qint64>* changeSeqs)
{
    // The wire order of an entry change record, the one the server reads too. Every key but the
    // last is a column of the entry; the last is its category's uuid.
    static_assert(std::string_view(ChangeRecordKeys::kEntryKeys.back()) == ChangeRecordKeys::kCategoryUuid);
    static const auto keys = [] {
        std::array<QString, ChangeRecordKeys::kEntryKeys.size()> names;
        for (std::size_t i = 0; i < names.size(); ++i)
            names[i] = QString::fromLatin1(ChangeRecordKeys::kEntryKeys[i]);
        return names;
    }();
    static const int deletedIndex = int(std::find(keys.begin(), keys.end(), kIsDeleted) - keys.begin());
    static const QString select = []() -> QString {
        QStringList expressions;
        for (std::size_t i = 0; i + 1 < keys.size(); ++i)
            expressions.append(readable(keys[i], u"p"_s));
        expressions.append(readable(u"uuid"_s, u"c"_s));
        expressions.append(u"p.change_seq"_s);
        return u"SELECT "_s + expressions.join(u", "_s) +
               u" FROM passwords AS p LEFT JOIN categories AS c ON c.id = p.category_id WHERE "_s;
    }();
    // The join gives each row the uuid of the category its category_id names (deleted or not), or
    // NULL when there is none: the per-row lookup, in one pass.
    QSqlQuery& query = run(select + condition, bound);
    QList<OrderedJson> changes;
    while (query.next()) {
        OrderedJson::Object members;
        members.reserve(keys.size());
        for (int i = 0; i < int(keys.size()); ++i) {
            const QVariant value = query.value(i);
            if (i == deletedIndex)
                members.emplace_back(keys[std::size_t(i)], OrderedJson(!value.isNull() && value.toLongLong() == 1));
            else
                members.emplace_back(keys[std::size_t(i)], toJson(value));
        }
        changes.append(OrderedJson(std::move(members)));
        if (changeSeqs)
            changeSeqs->append(query.value(int(keys.size())).toLongLong());
    }
    query.finish();
    return changes;
}

QList<OrderedJson> DatabaseHelper::Private::categoryChanges(const QString& condition, const QVariantList& bound,
                                                            QList<qint64>* changeSeqs)
{
    QSqlQuery& query =
        run(u"SELECT "_s + selectList(kCategoryColumns) + u", change_seq FROM categories WHERE "_s + condition, bound);
    QList<OrderedJson> changes;
    while (query.next()) {
        OrderedJson::Object members;
        for (int i = 0; i < kCategoryColumns.size(); ++i)
            members.emplace_back(kCategoryColumns[i], toJson(query.value(i)));
        changes.append(OrderedJson(std::move(members)));
        if (changeSeqs)
            changeSeqs->append(query.value(int(kCategoryColumns.size())).toLongLong());
    }
    query.finish();
    return changes;
}

QFuture<void> DatabaseHelper::applyServerChanges(QJsonArray passwordChanges, QJsonArray categoryChanges)
{
    return d->submit(
        [p = d.get(), passwordChanges = std::move(passwordChanges), categoryChanges = std::move(categoryChanges)] {
            p->ensureOpen();
            // Each phase looks everything up first, so every lookup sees the database as it was before
            // the phase's batch, then writes the batch in one transaction. Categories are committed
            // before entries look them up.
            p->commitPhase(p->planPhase(kCategoryMerge, categoryChanges));
            p->commitPhase(p->planPhase(kPasswordMerge, passwordChanges));
        });
}

QFuture<void> DatabaseHelper::closeAndDeleteDatabase()
{
    return d->submit([p = d.get()] {
        try {
            p->closeConnection();
            p->deleteFiles();
        } catch (const std::exception& error) {
            consoleLine(u"Error al eliminar el archivo de la base de datos: "_s + QString::fromUtf8(error.what()));
        }
    });
}
