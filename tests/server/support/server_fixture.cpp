/*
 * Assembles a test server from its parts, each needing the one before: a certificate, a PostgreSQL
 * instance if that backend is chosen, a database, the server process and a client that signs
 * requests to it. Setting up stops at the first part that fails and keeps the reason. The other
 * methods act on databases from outside the running server, through its administration commands or
 * the backend's own tools, so tests can check stored data without asking the server.
 */
#include "server_fixture.h"

#include <QProcess>

// The folder is declared before its path and so exists when the path is read. Members are
// destroyed in reverse order, so the server stops before its PostgreSQL instance, and the folder
// goes after both.
ServerFixture::ServerFixture(Backend backend)
    : m_backend(backend)
    , m_folderPath(m_folder.path())
{
}

bool ServerFixture::setUp(const QStringList& serveOptions)
{
    m_certificate = std::make_unique<TestCertificate>(m_folderPath);
    if (!m_certificate->isValid()) {
        m_problem = QStringLiteral("openssl could not make a test certificate");
        return false;
    }
    if (m_backend == Backend::Postgres) {
        m_postgres = std::make_unique<PostgresInstance>();
        if (!m_postgres->error().isEmpty()) {
            m_problem = m_postgres->error();
            return false;
        }
    }
    m_database = newDatabase();
    if (m_database.isEmpty()) {
        m_problem = QStringLiteral("no database");
        return false;
    }
    if (!m_server.start(m_database, m_certificate.get(), serveOptions)) {
        m_problem = QStringLiteral("the server did not start: ") + m_server.output();
        return false;
    }
    // Made last, because the address is known only after the server has reported its port.
    m_client = std::make_unique<SignedClient>(m_server.url(), m_certificate->certificate());
    return true;
}

QString ServerFixture::newDatabase()
{
    // Counts up even when creation fails, so a name is not tried twice. For SQLite only a path is
    // given, such as server-1.db; no file is created here.
    const int number = ++m_databases;
    if (m_backend == Backend::Sqlite)
        return m_folderPath + QStringLiteral("/server-%1.db").arg(number);
    return m_postgres ? m_postgres->createDatabase(QStringLiteral("vault%1").arg(number)) : QString();
}

QString ServerFixture::createAccount(QString* name)
{
    // The counter spans the fixture's databases, so account names stay unique across all of them.
    const QString accountName = QStringLiteral("account-%1").arg(++m_accounts);
    if (name)
        *name = accountName;
    return ServerProcess::createAccount(accountName, m_database);
}

QString ServerFixture::backupAndRestore(const QString& name)
{
    const QString file = m_folderPath + QLatin1Char('/') + name;
    if (ServerProcess::command({QStringLiteral("backup"), file}, m_database).exitCode != 0)
        return {};
    if (m_backend == Backend::Sqlite)
        return file; // the copy is an SQLite database itself
    // The PostgreSQL backup is an archive, which pg_restore loads into an existing database; hence
    // the new empty one first.
    const QString restored = newDatabase();
    QProcess restore;
    restore.start(PostgresInstance::binaryFolder() + QStringLiteral("/pg_restore"),
                  {QStringLiteral("--no-owner"), QStringLiteral("--dbname=") + restored, file});
    if (!restore.waitForFinished(60000) || restore.exitCode() != 0)
        return {};
    return restored;
}

QString ServerFixture::query(const QString& database, const QStringList& statements) const
{
    // One process for all of them: starting psql costs more than most statements here.
    QProcess tool;
    if (m_backend == Backend::Sqlite) {
        // In its default list mode sqlite3 puts "|" between columns. The psql options below give
        // the same form, so a test can compare both backends with one expected text.
        tool.start(QStringLiteral("sqlite3"), {database, statements.join(QStringLiteral(";\n"))});
    } else {
        // The user's psqlrc is left out because its settings could change the output.
        // ON_ERROR_STOP ends the run at the first failing statement, with a nonzero exit code.
        QStringList arguments{QStringLiteral("--no-psqlrc"),
                              QStringLiteral("--quiet"),
                              QStringLiteral("--no-align"),
                              QStringLiteral("--tuples-only"),
                              QStringLiteral("--set=ON_ERROR_STOP=1"),
                              database};
        for (const QString& statement : statements)
            arguments << QStringLiteral("--command") << statement;
        tool.start(PostgresInstance::binaryFolder() + QStringLiteral("/psql"), arguments);
    }
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0)
        return QStringLiteral("query failed: ") + QString::fromUtf8(tool.readAllStandardError());
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

QString ServerFixture::snapshot(const QString& database, const QString& name) const
{
    // Limits the later queries to one account through its name, since the other tables refer to it
    // by id.
    const QString account = QStringLiteral("(SELECT id FROM accounts WHERE name = '%1')").arg(name);
    // A marker row between the sections shows which table a row came from, even when a section is
    // empty. Within the sections, ORDER BY fixes the order, without which equal contents could
    // give different texts.
    const QString between = QStringLiteral("SELECT '--'");
    return query(
        database,
        {QStringLiteral("SELECT last_seq, key_generation, master_key_salt, verification_hash FROM accounts "
                        "WHERE name = '%1'")
             .arg(name),
         between,
         QStringLiteral("SELECT kind, uuid, seq, updated_us, origin_device, payload, holds_secret FROM records "
                        "WHERE account_id = %1 ORDER BY kind, uuid")
             .arg(account),
         between,
         QStringLiteral("SELECT m.device_id, m.mark, m.seq, m.clock_us FROM sync_marks m "
                        "JOIN devices d ON d.device_id = m.device_id WHERE d.account_id = %1 "
                        "ORDER BY m.device_id, m.mark")
             .arg(account),
         between,
         QStringLiteral("SELECT move_id, kind, uuid, device_id, updated_us, payload, holds_secret "
                        "FROM key_move_records WHERE account_id = %1 ORDER BY move_id, kind, uuid")
             .arg(account),
         between,
         QStringLiteral("SELECT device_id, last_seen_us FROM devices WHERE account_id = %1 ORDER BY device_id")
             .arg(account)});
}
