#include "server_database.h"

#include "schema_migrator.h"

#include <QThread>

#include <atomic>
#include <memory>
#include <unordered_map>

using namespace Qt::StringLiterals;

namespace {

std::atomic<quint64> s_nextDatabaseId{1};
std::atomic<quint64> s_nextConnectionId{1};

// Connections of this thread, by database; destroyed (and so closed) with the thread.
thread_local std::unordered_map<quint64, std::unique_ptr<DbConnection>> t_connections;

} // namespace

ServerDatabase::ServerDatabase(DatabaseLocation location)
    : m_location(std::move(location))
    , m_id(s_nextDatabaseId.fetch_add(1))
{
}

ServerDatabase::~ServerDatabase()
{
    t_connections.erase(m_id);
}

DbConnection& ServerDatabase::connection()
{
    auto& slot = t_connections[m_id];
    if (!slot) {
        const QString name = u"vz-server-%1-%2"_s.arg(m_id).arg(s_nextConnectionId.fetch_add(1));
        try {
            slot = std::make_unique<DbConnection>(m_location, name);
        } catch (...) {
            t_connections.erase(m_id);
            throw;
        }
    }
    return *slot;
}

void ServerDatabase::discardConnection()
{
    t_connections.erase(m_id);
}

void ServerDatabase::migrate()
{
    SchemaMigrator::migrate(connection());
}
