#include "db_connection.h"

#include "protocol/errors.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// How long a SQLite statement waits for another process's lock on the file.
constexpr std::chrono::milliseconds kSqliteBusyTimeout{15000};
// SQLite's result code for a lock another connection holds (SQLITE_BUSY).
constexpr int kSqliteBusy = 5;

QString driverText(const QSqlError& error)
{
    const QString text = error.text().trimmed();
    return text.isEmpty() ? u"unknown database error"_s : text;
}

QMutex* writeTurnOf(const QString& path)
{
    static QMutex registryMutex;
    static std::map<QString, std::unique_ptr<QMutex>> registry;
    const QMutexLocker lock(&registryMutex);
    auto& turn = registry[path];
    if (!turn)
        turn = std::make_unique<QMutex>();
    return turn.get();
}

} // namespace

DbConnection::DbConnection(const DatabaseLocation& location, QString connectionName)
    : m_name(std::move(connectionName))
{
    if (location.driver() == DatabaseLocation::Driver::Sqlite)
        openSqlite(location);
    else
        openPostgres(location);
}

DbConnection::~DbConnection()
{
    m_rows.clear();
    m_queries.clear();
    m_database.close();
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
}

void DbConnection::openSqlite(const DatabaseLocation& location)
{
    m_dialect = Dialect::Sqlite;
    const QString path = location.sqlitePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!QFileInfo::exists(path)) {
        // Token hashes and every vault's records live here: readable by the server's user only.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            throw AppError(u"cannot create the database file %1: %2"_s.arg(path, file.errorString()));
    }
    m_writeTurn = writeTurnOf(path);
    m_database = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_name);
    m_database.setDatabaseName(path);
    m_database.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT=%1"_s.arg(kSqliteBusyTimeout.count()));
    if (!m_database.open())
        throw AppError(u"cannot open the database %1: %2"_s.arg(path, driverText(m_database.lastError())));
    turnToWal();
    execute(u"PRAGMA synchronous=NORMAL"_s);
    execute(u"PRAGMA foreign_keys=ON"_s);
}

// Processes that open a new file together each turn it to WAL, and SQLite refuses all but one of
// them at once ("database is locked") instead of waiting out the busy timeout: they ask again until
// it has passed.
void DbConnection::turnToWal()
{
    QElapsedTimer waited;
    waited.start();
    QSqlQuery query(m_database);
    while (!query.exec(u"PRAGMA journal_mode=WAL"_s)) {
        if (query.lastError().nativeErrorCode() != QString::number(kSqliteBusy) ||
            waited.elapsed() >= kSqliteBusyTimeout.count())
            throw AppError(u"database statement failed: %1"_s.arg(driverText(query.lastError())));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void DbConnection::openPostgres(const DatabaseLocation& location)
{
    m_dialect = Dialect::Postgres;
    m_database = QSqlDatabase::addDatabase(u"QPSQL"_s, m_name);
    m_database.setHostName(location.host());
    if (location.port() > 0)
        m_database.setPort(location.port());
    m_database.setDatabaseName(location.databaseName());
    m_database.setUserName(location.userName());
    m_database.setPassword(location.password());
    m_database.setConnectOptions(location.connectOptions());
    if (!m_database.open())
        throw AppError(u"cannot connect to %1: %2"_s.arg(location.describe(), driverText(m_database.lastError())));
    // Qt opens the connection (its options, TLS and encoding set as for any Qt program); the
    // statements then go through libpq itself, which can send several in one round trip.
    const QVariant handle = m_database.driver()->handle();
    const char* type = handle.typeName();
    if ((qstrcmp(type, "PGconn*") != 0 && qstrcmp(type, "pg_conn*") != 0) ||
        !(m_pg = *static_cast<pg_conn* const*>(handle.constData())))
        throw AppError(u"the PostgreSQL driver gave no connection handle"_s);
}

DbRows& DbConnection::rowsFor(const QString& sql)
{
    auto found = m_rows.find(sql);
    if (found == m_rows.end())
        found = m_rows.insert(sql, std::make_shared<DbRows>());
    return **found;
}

DbRows& DbConnection::run(const QString& sql, const QVariantList& values)
{
    if (m_dialect == Dialect::Postgres) {
        DbRows& rows = rowsFor(sql);
        rows.finish();
        roundTrip(Outgoing{sql, values}, &rows);
        return rows;
    }
    auto found = m_queries.find(sql);
    if (found == m_queries.end()) {
        auto query = std::make_shared<QSqlQuery>(m_database);
        query->setForwardOnly(true);
        // Only a prepared statement joins the ones kept: every statement kept is reset at the end
        // of a transaction, the one that failed here included.
        if (!query->prepare(sql))
            throw AppError(u"cannot prepare a statement: %1"_s.arg(driverText(query->lastError())));
        found = m_queries.insert(sql, std::move(query));
    }
    QSqlQuery& query = **found;
    query.finish();
    for (qsizetype i = 0; i < values.size(); ++i)
        query.bindValue(int(i), values.at(i));
    if (!query.exec())
        throw AppError(u"database statement failed: %1"_s.arg(driverText(query.lastError())));
    DbRows& rows = rowsFor(sql);
    rows.m_query = &query;
    return rows;
}

int DbConnection::write(const QString& sql, const QVariantList& values)
{
    DbRows& rows = run(sql, values);
    const int written = rows.numRowsAffected();
    rows.finish();
    return written;
}

std::shared_ptr<const DbWrite> DbConnection::runLater(const QString& sql, const QVariantList& values)
{
    if (m_dialect == Dialect::Postgres && m_inTransaction) {
        auto written = std::make_shared<DbWrite>();
        m_waiting.push_back({sql, values, true, written});
        return written;
    }
    return std::make_shared<const DbWrite>(DbWrite{true, write(sql, values)});
}

std::shared_ptr<DbRows> DbConnection::runAhead(const QString& sql, const QVariantList& values)
{
    auto ahead = std::make_shared<DbRows>();
    if (m_dialect == Dialect::Postgres) {
        if (m_inTransaction)
            m_waiting.push_back({sql, values, true, {}, ahead});
        else
            roundTrip(Outgoing{sql, values}, ahead.get());
        return ahead;
    }
    DbRows& rows = run(sql, values);
    while (rows.next()) {
        QVariantList row;
        const int columns = rows.m_query->record().count();
        for (int column = 0; column < columns; ++column)
            row.append(rows.value(column));
        ahead->m_copied.push_back(std::move(row));
    }
    ahead->m_rowCount = int(ahead->m_copied.size());
    rows.finish();
    return ahead;
}

void DbConnection::sendWaiting()
{
    if (m_dialect == Dialect::Postgres && !m_waiting.empty())
        roundTrip(std::nullopt, nullptr);
}

void DbConnection::execute(const QString& sql)
{
    if (m_dialect == Dialect::Postgres) {
        roundTrip(Outgoing{sql, {}, false}, nullptr);
        return;
    }
    QSqlQuery query(m_database);
    if (!query.exec(sql))
        throw AppError(u"database statement failed: %1"_s.arg(driverText(query.lastError())));
}

void DbConnection::releaseStatements()
{
    for (const auto& query : std::as_const(m_queries))
        query->finish();
    for (const auto& rows : std::as_const(m_rows))
        rows->finish();
}

void DbConnection::begin(TransactionKind kind)
{
    releaseStatements();
    if (m_dialect == Dialect::Postgres) {
        m_waiting.clear();
        m_beginWaits = true;
        m_inTransaction = true;
    } else if (kind == TransactionKind::Write) {
        m_writeTurn->lock();
        m_holdsWriteTurn = true;
        try {
            execute(u"BEGIN IMMEDIATE"_s);
        } catch (...) {
            endWriteTurn();
            throw;
        }
    } else {
        execute(u"BEGIN"_s);
    }
}

void DbConnection::commit()
{
    releaseStatements();
    if (m_dialect == Dialect::Postgres) {
        // A transaction that sent nothing has nothing to commit.
        const bool sent = !m_beginWaits || !m_waiting.empty();
        if (sent)
            roundTrip(Outgoing{u"COMMIT"_s, {}, false}, nullptr);
        m_beginWaits = false;
        m_inTransaction = false;
        return;
    }
    execute(u"COMMIT"_s);
    endWriteTurn();
}

void DbConnection::rollback() noexcept
{
    releaseStatements();
    if (m_dialect == Dialect::Postgres) {
        m_waiting.clear();
        const bool sent = !m_beginWaits;
        m_beginWaits = false;
        m_inTransaction = false;
        if (sent) {
            try {
                roundTrip(Outgoing{u"ROLLBACK"_s, {}, false}, nullptr);
            } catch (...) {
                // A connection that cannot roll back is broken; its owner discards it.
            }
        }
        return;
    }
    QSqlQuery query(m_database);
    query.exec(u"ROLLBACK"_s);
    endWriteTurn();
}

void DbConnection::endWriteTurn() noexcept
{
    if (m_holdsWriteTurn) {
        m_holdsWriteTurn = false;
        m_writeTurn->unlock();
    }
}
