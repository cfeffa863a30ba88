#pragma once

#include "database_location.h"

#include <QHash>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariantList>

#include <memory>
#include <optional>
#include <vector>

struct pg_conn;
struct pg_result;

// The rows one statement gave, positioned before the first.
class DbRows
{
public:
    bool next();
    // The column of the current row; a null QVariant for SQL NULL.
    QVariant value(int column) const;
    // Done with the rows: SQLite's statement lets go of its snapshot of the file, PostgreSQL's
    // rows are freed.
    void finish();
    // Rows written by an INSERT, UPDATE or DELETE.
    int numRowsAffected() const;

private:
    friend class DbConnection;
    struct ResultFree
    {
        void operator()(pg_result* result) const;
    };

    QSqlQuery* m_query = nullptr;
    std::unique_ptr<pg_result, ResultFree> m_result;
    std::vector<QVariantList> m_copied; // rows read at once, off a statement since reset
    int m_row = -1;
    int m_rowCount = 0;
};

// What a statement run later wrote, known once it has run.
struct DbWrite
{
    bool done = false;
    int rowsAffected = 0;
};

// One open connection to the server's database, used by one thread only. Statements are
// prepared once and reused; every value reaches the database as a bound parameter.
//
// On PostgreSQL every statement is a round trip, and the server's throughput is bound by them:
// the statements go through libpq's pipeline, a transaction's BEGIN travels with its first
// statement, and statements whose rows nobody reads (runLater) or whose rows are read later
// (runAhead) travel with the next one or with the COMMIT.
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

    // Runs a prepared statement with the values bound in order and gives its rows. Throws
    // AppError with the driver's text on failure (a statement run later that failed included).
    // The same text gives the same rows object, so a caller reads one result before it runs that
    // statement again.
    DbRows& run(const QString& sql, const QVariantList& values = {});
    // Runs a statement that writes, at once, and gives the number of rows it wrote.
    int write(const QString& sql, const QVariantList& values = {});
    // Runs a statement whose rows nobody reads. Inside a transaction on PostgreSQL it is sent
    // with the next statement or the COMMIT, and its failure is thrown there; otherwise it runs
    // at once. What it wrote is known once it has run.
    std::shared_ptr<const DbWrite> runLater(const QString& sql, const QVariantList& values = {});
    // Runs a statement whose rows are read later. Inside a transaction on PostgreSQL it is sent
    // with the next statement (or by sendWaiting), and its rows are there once that has run;
    // otherwise it runs at once and its rows are copied.
    std::shared_ptr<DbRows> runAhead(const QString& sql, const QVariantList& values = {});
    // Sends the statements waiting to be run, if any, in one round trip.
    void sendWaiting();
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
    // A statement on its way to PostgreSQL.
    struct Outgoing
    {
        QString sql;
        QVariantList values;
        bool prepared = true; // false for BEGIN, COMMIT and schema statements
        std::shared_ptr<DbWrite> written = {};
        std::shared_ptr<DbRows> rows = {};
    };

    void begin(TransactionKind kind);
    void commit();
    void rollback() noexcept;
    void endWriteTurn() noexcept;
    void openSqlite(const DatabaseLocation& location);
    void turnToWal();
    void openPostgres(const DatabaseLocation& location);
    DbRows& rowsFor(const QString& sql);
    // Sends what waits (BEGIN, statements run later or ahead) and `last` in one round trip and
    // reads every result; the rows of `last` go to `rows` when given. Throws the first failure.
    void roundTrip(std::optional<Outgoing> last, DbRows* rows);

    QString m_name;
    Dialect m_dialect = Dialect::Sqlite;
    // SQLite admits one writer per file: the connections of this process wait their turn here,
    // at once, rather than in SQLite's busy handler, which sleeps in growing steps.
    QMutex* m_writeTurn = nullptr;
    bool m_holdsWriteTurn = false;
    QSqlDatabase m_database;
    // SQLite's prepared statements, by text.
    QHash<QString, std::shared_ptr<QSqlQuery>> m_queries;
    QHash<QString, std::shared_ptr<DbRows>> m_rows;

    // PostgreSQL: the connection Qt opened, the names of the statements prepared on it, and
    // what waits for the next round trip.
    pg_conn* m_pg = nullptr;
    QHash<QString, QByteArray> m_preparedNames;
    quint64 m_nextName = 1;
    bool m_beginWaits = false;
    bool m_inTransaction = false;
    std::vector<Outgoing> m_waiting;
};
