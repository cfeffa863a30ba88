#pragma once

#include <QString>
#include <QTemporaryDir>

// A PostgreSQL server of its own in a temporary folder, started with the Debian package's
// initdb and pg_ctl (as the unprivileged user "nobody" when the tests run as root), listening on
// a free port of 127.0.0.1 with trust authentication, and stopped when this object goes.
class PostgresInstance
{
public:
    // The folder of the server binaries, or empty when PostgreSQL is not installed.
    static QString binaryFolder();

    PostgresInstance();
    ~PostgresInstance();
    PostgresInstance(const PostgresInstance&) = delete;
    PostgresInstance& operator=(const PostgresInstance&) = delete;

    // Empty when the server is running; else what went wrong.
    const QString& error() const { return m_error; }
    // A new empty database; gives its URL for the sync server, or an empty text on failure.
    QString createDatabase(const QString& name);

private:
    bool run(const QString& program, const QStringList& arguments, int timeoutMs = 60000);

    QTemporaryDir m_folder;
    QString m_bin;
    QString m_data;
    quint16 m_port = 0;
    bool m_asNobody = false;
    bool m_started = false;
    QString m_error;
};
