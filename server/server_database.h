#pragma once

#include "database_location.h"
#include "db_connection.h"

// The server's database: one connection per thread that uses it, opened on first use and
// closed when that thread ends (or, for the thread that made this object, when it goes).
class ServerDatabase
{
public:
    explicit ServerDatabase(DatabaseLocation location);
    ~ServerDatabase();
    ServerDatabase(const ServerDatabase&) = delete;
    ServerDatabase& operator=(const ServerDatabase&) = delete;

    const DatabaseLocation& location() const { return m_location; }

    // The calling thread's connection; throws AppError when the database cannot be reached (and
    // tries again at the next call).
    DbConnection& connection();
    // Closes the calling thread's connection, so that the next use opens a fresh one (after a
    // failure that may have left it broken, such as a database restart).
    void discardConnection();

    // Brings the schema up to date; safe when several processes start at once.
    void migrate();

private:
    DatabaseLocation m_location;
    quint64 m_id;
};
