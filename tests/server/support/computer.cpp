/*
 * Drives one simulated installation of the program against the test server: set up a vault, join
 * an existing one, synchronise, and take or put back a file copy. The asynchronous services are
 * run to their end with waitFor, so the calls block. The steps share the context's preferences and
 * database, and the key is filled by either way of setting up the vault. A rollback needs a copy
 * taken earlier, because it restores the file and its synchronisation time together.
 */
#include "computer.h"

#include "server_fixture.h"

#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "store/database_helper.h"
#include "sync/cloud_connection_service.h"
#include "sync/restore_service.h"
#include "sync/sync_service.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <stdexcept>

const QString Computer::kSystem = QStringLiteral("Linux");

Computer::Computer(const QString& id, ServerFixture& server, std::chrono::milliseconds clockOffset)
    : Computer(id, server.server().url(), server.certificate().certificatePath(), clockOffset)
{
}

Computer::Computer(const QString& id, const QUrl& apiBaseUrl, const QString& caCertificatePath,
                   std::chrono::milliseconds clockOffset)
    : deviceId(id)
    , clock(clockOffset)
{
    // The services get a pointer to the member clock, which is declared before the context and so
    // outlives it.
    context = std::make_unique<TestContext>(1.0, [&](AppContext::Services& services) {
        services.apiBaseUrl = apiBaseUrl;
        services.apiCaCertificatePath = caCertificatePath;
        services.clock = &clock; // the database too takes it from the context
    });
}

void Computer::createVault(const QString& token, const QByteArray& salt, const VaultKey& vaultKey)
{
    MemoryPreferencesStore& store = *context->preferences;
    store.setString(QString::fromLatin1(Prefs::kDeviceId), deviceId);
    store.setString(QString::fromLatin1(Prefs::kMasterSalt), QString::fromLatin1(salt.toBase64()));
    store.setString(QString::fromLatin1(Prefs::kMasterHash),
                    QString::fromLatin1(CryptoService::hashKeyForVerification(vaultKey).toBase64()));
    key = vaultKey;
    ::waitFor(CloudConnectionService::connectAndSaveToken(context->context(), token, kSystem, key));
}

void Computer::restoreVault(const QString& token, const QString& masterPassword)
{
    key = ::waitFor(RestoreService::restoreFromCloud(context->context(), token, masterPassword, deviceId, kSystem));
}

void Computer::sync(const QString& token, int timeoutMs)
{
    ::waitFor(SyncService::synchronize(context->context(), token, deviceId), timeoutMs);
}

Computer::Copy Computer::copyVault(const QString& file)
{
    {
        // The inner block destroys the database handle and the query before removeDatabase, which
        // needs the connection to be out of use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("copy"));
        db.setDatabaseName(database().databasePath());
        if (!db.open())
            throw std::runtime_error("cannot open the vault to copy it");
        QSqlQuery query(db);
        // VACUUM INTO writes a consistent copy even while the program has the vault open, but
        // refuses a target file that already has content.
        if (!query.exec(QStringLiteral("VACUUM INTO '%1'").arg(file)))
            throw std::runtime_error(query.lastError().text().toStdString());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("copy"));
    return {file, preferences().getString(QString::fromLatin1(Prefs::kLastSyncTimestamp)).value_or(QString())};
}

void Computer::rollBackTo(const Copy& copy)
{
    ::waitFor(database().closeAndDeleteDatabase());
    // QFile::copy never overwrites, so the vault must already be deleted here.
    if (!QFile::copy(copy.file, database().databasePath()))
        throw std::runtime_error("cannot put the copy back");
    preferences().setString(QString::fromLatin1(Prefs::kLastSyncTimestamp), copy.lastSync);
}
