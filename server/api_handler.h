#pragma once

#include "api_result.h"
#include "request_guard.h"

class Clock;
class ServerDatabase;
struct ApiRequest;

// The API's endpoints, independent of HTTP: one request in, one reply out. Safe to call from
// several threads at once; each works on its own connection of the database.
class ApiHandler
{
public:
    enum class Endpoint { SetupInfo, RegisterDevice, Sync, KeyMoveUpload, KeyMoveCommit, Health };

    struct Settings
    {
        qint64 maxBodyBytes = 32 * 1024 * 1024;
        RequestGuard::Settings guard;
    };

    ApiHandler(ServerDatabase& database, Settings settings, Clock& clock);

    ApiResult handle(Endpoint endpoint, const ApiRequest& request) const;
    // Forgets signatures, failures and staged key moves that no longer matter.
    void housekeeping() const;

    const Settings& settings() const { return m_settings; }

private:
    ApiResult setupInfo(const SenderRecord& sender, const ApiRequest& request) const;
    ApiResult registerDevice(DbConnection& db, const SenderRecord& sender, const ApiRequest& request) const;
    ApiResult sync(DbConnection& db, const SenderRecord& sender, const ApiRequest& request) const;
    ApiResult uploadKeyMove(DbConnection& db, const SenderRecord& sender, const ApiRequest& request) const;
    ApiResult commitKeyMove(DbConnection& db, const SenderRecord& sender, const ApiRequest& request) const;
    // How far a device's clock may be from the server's, twice over (see SyncTimeRule).
    qint64 clockMarginUs() const;
    ApiResult health(DbConnection& db) const;

    ServerDatabase& m_database;
    Settings m_settings;
    RequestGuard m_guard;
    Clock& m_clock;
};
