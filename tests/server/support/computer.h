#pragma once

#include "test_context.h"

#include "crypto/vault_key.h"
#include "protocol/clock.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <memory>

class DatabaseHelper;
class PreferencesStore;
class ServerFixture;

// The system clock, moved by an offset that the test may change at any time (a computer whose
// clock is minutes off, then corrected), or stopped at one instant.
class OffsetClock final : public Clock
{
public:
    explicit OffsetClock(std::chrono::milliseconds offset) { setOffset(offset); }
    void setOffset(std::chrono::milliseconds offset)
    {
        m_offsetUs = std::chrono::duration_cast<std::chrono::microseconds>(offset).count();
    }
    std::chrono::milliseconds offset() const { return std::chrono::milliseconds(m_offsetUs / 1000); }
    void stopAt(qint64 micros) { m_stoppedAtUs = micros; }
    QDateTime nowUtc() const override
    {
        return QDateTime::fromMSecsSinceEpoch(nowMicrosecondsSinceEpoch() / 1000, Qt::UTC);
    }
    qint64 nowMicrosecondsSinceEpoch() const override
    {
        const qint64 stopped = m_stoppedAtUs;
        return stopped ? stopped : m_system.nowMicrosecondsSinceEpoch() + m_offsetUs;
    }

private:
    SystemClock m_system;
    std::atomic<qint64> m_offsetUs{0};
    std::atomic<qint64> m_stoppedAtUs{0};
};

// One computer with the program: its own folder, preferences, vault database and clock, and the
// program's own cloud code (connection, restore, synchronisation) to reach the test's server.
struct Computer
{
    // The operating system every computer of these tests reports.
    static const QString kSystem;

    Computer(const QString& id, ServerFixture& server, std::chrono::milliseconds clockOffset = {});
    // The same, reaching the server through another address (a relay in front of it) whose
    // certificate is the server's.
    Computer(const QString& id, const QUrl& apiBaseUrl, const QString& caCertificatePath,
             std::chrono::milliseconds clockOffset = {});

    DatabaseHelper& database() { return context->context().database(); }
    PreferencesStore& preferences() { return context->context().preferences(); }

    // Makes this computer the vault's first one (its salt and the check of `key` in the
    // preferences, as the setup screen leaves them) and connects it to the cloud with `token`.
    void createVault(const QString& token, const QByteArray& salt, const VaultKey& key);
    // Joins the cloud vault of `token` as the restore screen does; the key comes from the
    // master password.
    void restoreVault(const QString& token, const QString& masterPassword);
    // One synchronisation run; throws what the run throws, or fails when it takes longer than
    // `timeoutMs`.
    void sync(const QString& token, int timeoutMs = 60000);

    // A copy of the vault file as a backup program would take it, and the synchronisation time
    // stored beside it.
    struct Copy
    {
        QString file;
        QString lastSync;
    };
    Copy copyVault(const QString& file);
    // Puts the copy back in place of the vault and its preferences, as restoring a backup does.
    void rollBackTo(const Copy& copy);

    QString deviceId;
    OffsetClock clock;
    std::unique_ptr<TestContext> context;
    VaultKey key;
};
