#include "store/vault_connection.h"

#include "platform/owner_only_file.h"
#include "protocol/errors.h"
#include "store/native_query.h"
#include "store/vault_schema.h"
#include "utils/console.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>

#include <sqlite3.h>

#include <atomic>

using namespace Qt::StringLiterals;

namespace {

std::atomic<int> s_connectionCounter{0};

} // namespace

void throwSqlError(const QSqlError& error)
{
    throw AppError(u"Error de la base de datos: "_s + error.text().trimmed());
}

VaultConnection::VaultConnection(QString folder)
    : m_folder(std::move(folder))
    , m_path(QDir(m_folder).filePath(u"passwords.db"_s))
    , m_name(u"vault-%1"_s.arg(s_connectionCounter.fetch_add(1)))
{
}

void VaultConnection::ensureOpen()
{
    if (m_open)
        return;
    prepareFolder();
    // Nothing is written before the file is known to be one to open; a refusal leaves it as it was
    // and is met again on every later try, until the file is replaced.
    const VaultSchema::FileState examined = VaultSchema::examineFile(m_path, m_name + u"-examine"_s);
    // A new file is made owner-only before SQLite opens it, and SQLite gives its log, index and
    // journal the mode of the file. One an earlier version left open to others is narrowed.
    if (examined == VaultSchema::FileState::New)
        createOwnerOnlyFile(m_path);
    for (const QString& suffix : QStringList{QString()} + VaultSchema::companionSuffixes())
        narrowFileToOwnerOnly(m_path + suffix);

    m_db = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_name);
    m_db.setDatabaseName(m_path);
    try {
        if (!m_db.open())
            throwSqlError(m_db.lastError());
        // A committed write must survive a crash of the process and a power cut: write-ahead log,
        // synced on every commit (measured against the rollback journal in bench/store_bench).
        {
            QSqlQuery mode(m_db);
            if (!mode.exec(u"PRAGMA journal_mode=WAL"_s))
                throwSqlError(mode.lastError());
            if (!mode.next() || mode.value(0).toString().compare(u"wal"_s, Qt::CaseInsensitive) != 0)
                throw AppError(u"Error de la base de datos: no se pudo activar el registro de escritura"_s);
        }
        execText(u"PRAGMA synchronous=FULL"_s);
        // Every queued write runs in its own savepoint, whose journal SQLite keeps in memory. By
        // default it takes that memory in 64 KiB pieces, and freeing one at each release let the
        // allocator hand it back to the system and fault it in again for the next write: a third
        // of the group commit's speed (bench/store_bench, add_entries_queued_per_s). Kept in
        // memory, the journal grows in small pieces; temporary tables and sorts stay off the disk.
        execText(u"PRAGMA temp_store=MEMORY"_s);
        // Room for the pages of a large vault (10,000 entries take about 6 MiB): with SQLite's
        // 2 MiB default every list load read them again from the file, a system call per page.
        execText(u"PRAGMA cache_size=-32768"_s);
        m_open = true;
        // Judged again inside the transaction, on what this connection sees.
        inTransaction([this] { VaultSchema::bringUpToDate(m_db, *this); });
    } catch (...) {
        close();
        throw;
    }
}

// The vault's folder and the program's data folder holding it are owner-only: a listing of them
// tells when the vault was last written. A vault folder placed right in the home folder or at the
// top of the file system never narrows those.
void VaultConnection::prepareFolder()
{
    try {
        const QString parent = QFileInfo(QDir::cleanPath(m_folder)).absolutePath();
        if (!QDir(parent).isRoot() && QDir(parent) != QDir::home())
            ensureOwnerOnlyFolder(parent);
        ensureOwnerOnlyFolder(m_folder);
    } catch (const AppError&) {
        throw AppError(u"No se pudo crear la carpeta de la base de datos: "_s + m_folder);
    }
}

void VaultConnection::close()
{
    m_statements.clear();
    // SQLite keeps a connection that still has statements open.
    for (sqlite3_stmt* statement : std::as_const(m_nativeStatements))
        sqlite3_finalize(statement);
    m_nativeStatements.clear();
    m_handle = nullptr;
    if (m_db.isValid())
        m_db.close();
    m_db = QSqlDatabase();
    if (QSqlDatabase::contains(m_name))
        QSqlDatabase::removeDatabase(m_name);
    m_open = false;
}

void VaultConnection::deleteFiles()
{
    // Companions first: a stale journal or log beside a new file would be replayed into it.
    for (const QString& suffix : VaultSchema::companionSuffixes() + QStringList{QString()}) {
        QFile file(m_path + suffix);
        if (file.exists() && !file.remove())
            consoleLine(u"Error al eliminar el archivo de la base de datos: "_s + file.errorString());
    }
}

QSqlQuery& VaultConnection::statement(const QString& sql)
{
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        if (!query.prepare(sql))
            throwSqlError(query.lastError());
        it = m_statements.insert(sql, query);
    }
    return *it;
}

NativeQuery VaultConnection::native(const QString& sql)
{
    if (!m_handle) {
        // The driver's handle is the connection it opened: this program links the same SQLite
        // library as the driver does (Debian's; a build whose driver carries its own copy of SQLite
        // must not take this path).
        const QVariant handle = m_db.driver()->handle();
        if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
            throw AppError(u"Error de la base de datos: la conexión no es de SQLite"_s);
        m_handle = *static_cast<sqlite3* const*>(handle.constData());
        if (!m_handle)
            throw AppError(u"Error de la base de datos: la conexión está cerrada"_s);
    }
    auto it = m_nativeStatements.find(sql);
    if (it == m_nativeStatements.end()) {
        const QByteArray text = sql.toUtf8();
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(m_handle, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            throw AppError(u"Error de la base de datos: "_s + QString::fromUtf8(sqlite3_errmsg(m_handle)));
        }
        it = m_nativeStatements.insert(sql, statement);
    }
    return NativeQuery(m_handle, *it);
}

void VaultConnection::exec(QSqlQuery& query)
{
    if (!query.exec()) {
        const QSqlError error = query.lastError();
        query.finish();
        throwSqlError(error);
    }
}

void VaultConnection::execStatement(const QString& sql)
{
    QSqlQuery& query = statement(sql);
    exec(query);
    query.finish();
}

void VaultConnection::execText(const QString& sql)
{
    QSqlQuery query(m_db);
    if (!query.exec(sql))
        throwSqlError(query.lastError());
}

QSqlQuery& VaultConnection::run(const QString& sql, const QVariantList& bound)
{
    QSqlQuery& query = statement(sql);
    for (qsizetype i = 0; i < bound.size(); ++i)
        query.bindValue(int(i), bound[i]);
    exec(query);
    return query;
}

VaultConnection::Outcome VaultConnection::write(const QString& sql, const QVariantList& bound)
{
    QSqlQuery& query = run(sql, bound);
    const Outcome outcome{query.lastInsertId().toLongLong(), query.numRowsAffected()};
    query.finish();
    return outcome;
}

void VaultConnection::inTransaction(const std::function<void()>& body)
{
    execText(u"BEGIN IMMEDIATE"_s);
    try {
        body();
        execText(u"COMMIT"_s);
    } catch (...) {
        rollback();
        throw;
    }
}

void VaultConnection::rollback()
{
    QSqlQuery rollback(m_db);
    rollback.exec(u"ROLLBACK"_s);
}
