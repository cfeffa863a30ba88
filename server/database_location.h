#pragma once

#include <QString>

// Where the server keeps its data: an SQLite file (the default), or a PostgreSQL database that
// several server processes may share.
class DatabaseLocation
{
public:
    enum class Driver { Sqlite, Postgres };

    // "postgresql://user[:password]@host[:port]/name[?key=value&...]" (also "postgres://") names a
    // PostgreSQL database; the query items go to the client library as connection options
    // (host=/run/postgresql selects a socket folder, sslmode=require asks for TLS). Anything else
    // is the path of an SQLite file. Throws AppError for a URL it cannot use.
    static DatabaseLocation parse(const QString& text);

    Driver driver() const { return m_driver; }
    const QString& sqlitePath() const { return m_sqlitePath; }
    const QString& host() const { return m_host; }
    int port() const { return m_port; }
    const QString& databaseName() const { return m_databaseName; }
    const QString& userName() const { return m_userName; }
    const QString& password() const { return m_password; }
    const QString& connectOptions() const { return m_connectOptions; }

    // For log lines and messages: never the password.
    QString describe() const;

private:
    Driver m_driver = Driver::Sqlite;
    QString m_sqlitePath;
    QString m_host;
    int m_port = -1;
    QString m_databaseName;
    QString m_userName;
    QString m_password;
    QString m_connectOptions;
};
