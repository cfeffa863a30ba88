// The client against the real sync server over TLS: two devices share one vault through it.
#include "server_fixture.h"
#include "test_context.h"

#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "protocol/errors.h"
#include "store/database_helper.h"
#include "sync/api_service.h"
#include "sync/cloud_connection_service.h"
#include "sync/restore_service.h"
#include "sync/sync_service.h"

#include <QTest>

namespace {

const QString kPassword = QStringLiteral("contraseña maestra");

} // namespace

// Runs the connection, restore and synchronisation services end to end. The first device registers
// the vault and uploads an entry; the second starts with nothing but the token and the master
// password and must arrive at the same plain text.
class CloudInteropTest : public QObject
{
    Q_OBJECT

private:
    ServerFixture m_server{ServerFixture::Backend::Sqlite};
    QByteArray m_salt;
    VaultKey m_key;

    // Points a context at the fixture's server and makes the client accept its certificate. URL
    // and path are copied when this is called, so the server must already be set up;
    // initTestCase() sees to that.
    std::function<void(AppContext::Services&)> adjuster()
    {
        return [url = m_server.server().url(),
                ca = m_server.certificate().certificatePath()](AppContext::Services& services) {
            services.apiBaseUrl = url;
            services.apiCaCertificatePath = ca;
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure in initTestCase() makes Qt Test skip the test functions, so none of them runs
        // against a server that did not start.
        if (!m_server.setUp())
            QFAIL(qPrintable(m_server.problem()));
        m_salt = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
        // Derived once from the fixed salt and kept, as the first device would hold it. The second
        // device has to derive its own from the password.
        m_key = CryptoService::deriveKeyBlocking(kPassword, m_salt);
    }

    void twoDevicesShareOneVault()
    {
        const QString token = m_server.createAccount();
        QVERIFY(!token.isEmpty());

        // The first device made the vault and connects it.
        TestContext first(1.0, adjuster());
        // Connecting reads these three preferences, so they must be stored first. The verification
        // hash comes from the same key that encrypts the entry below; otherwise the restore could
        // not accept the password.
        first.preferences->setString(QString::fromLatin1(Prefs::kDeviceId), QStringLiteral("Zmlyc3QtZGV2aWNl"));
        first.preferences->setString(QString::fromLatin1(Prefs::kMasterSalt), QString::fromLatin1(m_salt.toBase64()));
        first.preferences->setString(QString::fromLatin1(Prefs::kMasterHash),
                                     QString::fromLatin1(CryptoService::hashKeyForVerification(m_key).toBase64()));
        ::waitFor(
            CloudConnectionService::connectAndSaveToken(first.context(), token, QStringLiteral("Windows"), m_key));
        ::waitFor(first->database().addPassword({{QStringLiteral("site"), QStringLiteral("Correo")},
                                                 {QStringLiteral("username"), QStringLiteral("ana")},
                                                 {QStringLiteral("password"), QStringLiteral("ñandú 🔑")}},
                                                m_key));
        ::waitFor(SyncService::synchronize(first.context(), token, QStringLiteral("Zmlyc3QtZGV2aWNl")));
        // A stored time shows that the first run went through to its end, before the second device
        // relies on the entry being on the server.
        QVERIFY(!first.preferences->getString(QString::fromLatin1(Prefs::kLastSyncTimestamp)).value().isEmpty());

        // A second computer restores the vault and gets the entry with its first run.
        TestContext second(1.0, adjuster());
        // Nothing is seeded for this device: the salt and hash come from the server. The device id
        // registered here must be the one given to synchronize() below.
        const VaultKey key = ::waitFor(RestoreService::restoreFromCloud(
            second.context(), token, kPassword, QStringLiteral("c2Ipb94mAXYaqffzRK=="), QStringLiteral("Windows")));
        ::waitFor(SyncService::synchronize(second.context(), token, QStringLiteral("c2Ipb94mAXYaqffzRK==")));
        const RecordList entries = ::waitFor(second->database().getAllPasswords());
        QCOMPARE(entries.size(), 1);
        // Decrypting with the restored key, not with m_key, shows that both devices reached the
        // same key. The accents and the emoji also show that the text survives the whole way as
        // Unicode.
        QCOMPARE(CryptoService().decrypt(entries.first().value(QStringLiteral("password")).toString(), key),
                 QStringLiteral("ñandú 🔑"));
    }

    void unknownTokenIsRefused()
    {
        TestContext device(1.0, adjuster());
        ApiService api(device.context());
        try {
            ::waitFor(api.getSetupInfo(QStringLiteral("not-a-token")));
            // Reached only if the call returns normally. An exception of another type is not
            // caught below and so fails the test too.
            QFAIL("a token the server does not know was accepted");
        } catch (const ApiException& e) {
            QCOMPARE(e.message(), QStringLiteral("El token de API es incorrecto o ha sido revocado. Por favor, "
                                                 "configúralo de nuevo en los ajustes."));
        }
    }
};

QTEST_GUILESS_MAIN(CloudInteropTest)
#include "tst_cloud_interop.moc"
