#pragma once

#include "database_location.h"

#include <QHash>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariantList>

#include <memory>

// One open connection to the server's database, used by one thread only. Statements are
// prepared once and reused; every value reaches the database as a bound parameter.
class DbConnection
{
public:
    enum class Dialect { Sqlite, Postgres };
    // A write transaction takes SQLite's write lock at its start, so two writers never deadlock
    // upgrading their locks; PostgreSQL locks rows as statements reach them.
    enum class TransactionKind { Read, Write };

    // Opens the connection; throws AppError when the database cannot be reached.
    DbConnection(const DatabaseLocation& location, QString connectionName);
    ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    Dialect dialect() const { return m_dialect; }

    // Runs a prepared statement with the values bound in order and gives it positioned before its
    // first row. Throws AppError with the driver's text on failure. The same text gives the same
    // query object, so a caller reads one result before it runs that statement again.
    QSqlQuery& run(const QString& sql, const QVariantList& values = {});
    // Runs a statement that takes no values and is not worth preparing (schema, pragmas).
    void execute(const QString& sql);
    // Resets every statement. A statement that was read but not reset keeps SQLite's snapshot
    // of the file open: later reads would miss other connections' writes and a later write
    // transaction would find the database locked. Transactions do this at their start and end;
    // whoever reads outside one calls it when done.
    void releaseStatements();

    // Runs `work` in one transaction: committed when it returns, rolled back when it throws.
    template <typename Work> auto inTransaction(TransactionKind kind, Work&& work) -> decltype(work())
    {
        begin(kind);
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                commit();
            } else {
                auto result = work();
                commit();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

private:
    void begin(TransactionKind kind);
    void commit();
    void rollback() noexcept;
    void endWriteTurn() noexcept;
    void openSqlite(const DatabaseLocation& location);
    void openPostgres(const DatabaseLocation& location);

    QString m_name;
    Dialect m_dialect = Dialect::Sqlite;
    // SQLite admits one writer per file: the connections of this process wait their turn here,
    // at once, rather than in SQLite's busy handler, which sleeps in growing steps.
    QMutex* m_writeTurn = nullptr;
    bool m_holdsWriteTurn = false;
    QSqlDatabase m_database;
    QHash<QString, std::shared_ptr<QSqlQuery>> m_statements;
};
