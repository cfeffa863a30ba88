#pragma once

class DbConnection;

// Creates and upgrades the server's tables. The schema version lives in the database; each
// upgrade runs in one transaction under a lock that every server process takes, so processes
// that start together apply it once.
class SchemaMigrator
{
public:
    static constexpr int kCurrentVersion = 4;

    // Throws AppError when the database is newer than this program or an upgrade fails. `upTo`
    // stops at an earlier version, as an older server left its databases.
    static void migrate(DbConnection& db, int upTo = kCurrentVersion);
};
