#include "server_database.h"

#include "schema_migrator.h"

#include <QThreadStorage>

#include <atomic>
#include <memory>
#include <unordered_map>

using namespace Qt::StringLiterals;

namespace {

std::atomic<quint64> s_nextDatabaseId{1};
std::atomic<quint64> s_nextConnectionId{1};

using ConnectionMap = std::unordered_map<quint64, std::unique_ptr<DbConnection>>;

// Connections of the calling thread, by database. Qt destroys a thread's storage before
// QThread::wait() returns for it (unlike thread_local, which outlives wait()), so the
// connections are closed while Qt's database registry still exists.
ConnectionMap& threadConnections()
{
    static QThreadStorage<ConnectionMap*> storage;
    if (!storage.hasLocalData())
        storage.setLocalData(new ConnectionMap);
    return *storage.localData();
}

} // namespace

ServerDatabase::ServerDatabase(DatabaseLocation location)
    : m_location(std::move(location))
    , m_id(s_nextDatabaseId.fetch_add(1))
{
}

ServerDatabase::~ServerDatabase()
{
    threadConnections().erase(m_id);
}

DbConnection& ServerDatabase::connection()
{
    auto& slot = threadConnections()[m_id];
    if (!slot) {
        const QString name = u"vz-server-%1-%2"_s.arg(m_id).arg(s_nextConnectionId.fetch_add(1));
        try {
            slot = std::make_unique<DbConnection>(m_location, name);
        } catch (...) {
            threadConnections().erase(m_id);
            throw;
        }
    }
    return *slot;
}

void ServerDatabase::discardConnection()
{
    threadConnections().erase(m_id);
}

void ServerDatabase::migrate()
{
    SchemaMigrator::migrate(connection());
}
