#pragma once

class DbConnection;

// Creates and upgrades the server's tables. The schema version lives in the database; each
// upgrade runs in one transaction under a lock that every server process takes, so processes
// that start together apply it once.
class SchemaMigrator
{
public:
    static constexpr int kCurrentVersion = 3;

    // Throws AppError when the database is newer than this program or an upgrade fails.
    static void migrate(DbConnection& db);
};
