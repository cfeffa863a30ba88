#pragma once

#include "postgres_instance.h"
#include "server_process.h"
#include "signed_client.h"
#include "test_certificate.h"

#include <QTemporaryDir>

#include <memory>

// A running server over HTTPS on one backend, with a fresh database, for a whole test class.
class ServerFixture
{
public:
    enum class Backend { Sqlite, Postgres };

    explicit ServerFixture(Backend backend);

    // Starts the server; on failure, `problem()` says why (and a missing PostgreSQL is a skip).
    bool setUp(const QStringList& serveOptions = {});
    const QString& problem() const { return m_problem; }
    bool postgresMissing() const
    {
        return m_backend == Backend::Postgres && PostgresInstance::binaryFolder().isEmpty();
    }

    Backend backend() const { return m_backend; }
    // A new empty database of this backend (SQLite file or PostgreSQL database).
    QString newDatabase();
    const QString& database() const { return m_database; }
    const TestCertificate& certificate() const { return *m_certificate; }
    ServerProcess& server() { return m_server; }
    SignedClient& client() { return *m_client; }
    const QString& folder() const { return m_folderPath; }

    // A backup of the fixture's database made with the server's `backup` command, restored into a
    // new database with the backend's own tools; gives the new database (empty on failure).
    QString backupAndRestore(const QString& name);

    // A new account with a name of its own; gives its token.
    QString createAccount(QString* name = nullptr);

    // The rows the statements give, in order, read with one run of the backend's own client ("|"
    // between columns, a line per row), or a text starting "query failed: ".
    QString query(const QString& database, const QStringList& statements) const;
    QString query(const QString& database, const QString& sql) const { return query(database, QStringList{sql}); }
    // What the database holds of the account (its row, records, marks and staged moves), for
    // comparing before and after a refusal.
    QString snapshot(const QString& database, const QString& name) const;

private:
    Backend m_backend;
    QTemporaryDir m_folder;
    QString m_folderPath;
    std::unique_ptr<TestCertificate> m_certificate;
    std::unique_ptr<PostgresInstance> m_postgres;
    QString m_database;
    ServerProcess m_server;
    std::unique_ptr<SignedClient> m_client;
    QString m_problem;
    int m_databases = 0;
    int m_accounts = 0;
};
