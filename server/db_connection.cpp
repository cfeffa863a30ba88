#include "db_connection.h"

#include "protocol/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>

#include <map>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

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
    m_statements.clear();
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
    m_database.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT=15000"_s);
    if (!m_database.open())
        throw AppError(u"cannot open the database %1: %2"_s.arg(path, driverText(m_database.lastError())));
    execute(u"PRAGMA journal_mode=WAL"_s);
    execute(u"PRAGMA synchronous=NORMAL"_s);
    execute(u"PRAGMA foreign_keys=ON"_s);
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
}

QSqlQuery& DbConnection::run(const QString& sql, const QVariantList& values)
{
    auto found = m_statements.find(sql);
    if (found == m_statements.end()) {
        auto query = std::make_shared<QSqlQuery>(m_database);
        query->setForwardOnly(true);
        // Only a prepared statement joins the ones kept: every statement kept is reset at the end
        // of a transaction, the one that failed here included.
        if (!query->prepare(sql))
            throw AppError(u"cannot prepare a statement: %1"_s.arg(driverText(query->lastError())));
        found = m_statements.insert(sql, std::move(query));
    }
    QSqlQuery& query = **found;
    query.finish();
    for (qsizetype i = 0; i < values.size(); ++i)
        query.bindValue(int(i), values.at(i));
    if (!query.exec())
        throw AppError(u"database statement failed: %1"_s.arg(driverText(query.lastError())));
    return query;
}

void DbConnection::execute(const QString& sql)
{
    QSqlQuery query(m_database);
    if (!query.exec(sql))
        throw AppError(u"database statement failed: %1"_s.arg(driverText(query.lastError())));
}

void DbConnection::releaseStatements()
{
    for (const auto& statement : std::as_const(m_statements))
        statement->finish();
}

void DbConnection::begin(TransactionKind kind)
{
    releaseStatements();
    if (m_dialect == Dialect::Sqlite && kind == TransactionKind::Write) {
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
    execute(u"COMMIT"_s);
    endWriteTurn();
}

void DbConnection::rollback() noexcept
{
    releaseStatements();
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
