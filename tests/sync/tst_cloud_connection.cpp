/*
 * Checks how a device is registered with an API token and how that token is kept afterwards,
 * against a local HTTPS peer that records requests and gives a prepared reply. Each test seeds the
 * preferences with the vault data, runs connectAndSaveToken() to its end, then looks at the
 * recorded request and at what was written. The token may be stored only after the server has
 * accepted the registration, so the failure rows compare the stored value and the write count
 * before and after. loadStoredToken() is the way back from the encrypted preference to the token.
 */
#include "https_peer.h"
#include "test_context.h"

#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "protocol/errors.h"
#include "sync/cloud_connection_service.h"

#include <QMessageAuthenticationCode>
#include <QTest>

namespace {

// The trailing space is deliberate test data: it must survive in the header and through
// encryption, so trimming the token anywhere on the way breaks the comparisons.
const QString kToken = QStringLiteral("api-token ");

} // namespace

class CloudConnectionTest : public QObject
{
    Q_OBJECT

private:
    // One peer serves the whole class, so init() clears its requests and reply before each test
    // and each data row. Without that, the request counts and first() would refer to an earlier
    // test.
    HttpsPeer m_peer;

    // Writes the three values a registration is built from. They reach the request body as they
    // stand, which is why the expected JSON repeats the same texts.
    void storeVault(TestContext& tc)
    {
        tc.preferences->setString(QString::fromLatin1(Prefs::kDeviceId), QStringLiteral("ZGV2aWNl"));
        tc.preferences->setString(QString::fromLatin1(Prefs::kMasterSalt), QStringLiteral("c2FsdA=="));
        tc.preferences->setString(QString::fromLatin1(Prefs::kMasterHash), QStringLiteral("aGFzaA=="));
    }

private Q_SLOTS:
    void init()
    {
        m_peer.requests.clear();
        m_peer.reply = {};
    }

    void connectingRegistersThenStoresTheEncryptedToken()
    {
        TestContext tc(1.0, m_peer.contextAdjuster());
        storeVault(tc);
        const VaultKey key = testKey(7);
        ::waitFor(CloudConnectionService::connectAndSaveToken(tc.context(), kToken, QStringLiteral("Windows"), key));

        // The count is checked before first() is called, because a failed comparison leaves the
        // test and first() needs a list that is not empty.
        QCOMPARE(m_peer.requests.size(), 1);
        const HttpsPeer::Request& request = m_peer.requests.first();
        QCOMPARE(request.target, QByteArray("/vazuzizadaz/api/device/register"));
        QCOMPARE(request.header("auth-token"), kToken.toUtf8());
        QCOMPARE(request.header("device-id"), QByteArray("ZGV2aWNl"));
        // The body is compared byte for byte, so the order of the keys and the absence of spaces
        // are part of what is checked.
        QCOMPARE(request.body,
                 QByteArray(R"j({"device_id":"ZGV2aWNl","master_key_salt":"c2FsdA==",)j"
                            R"j("verification_hash":"aGFzaA==","device_name":)j"
                            R"j("Dispositivo Principal (Windows)","device_os":"Windows","protocol_version":2})j"));

        const QString stored = tc.preferences->getString(QString::fromLatin1(Prefs::kApiToken)).value();
        // Three steps show that the preference holds ciphertext: it differs from the token,
        // decrypts to it with the vault key, and loadStoredToken() gives the same result.
        QVERIFY(stored != kToken);
        QCOMPARE(CryptoService().decrypt(stored, key), kToken);
        QCOMPARE(CloudConnectionService::loadStoredToken(tc.context(), key), std::optional<QString>(kToken));
    }

    void failuresStoreNothing_data()
    {
        QTest::addColumn<bool>("vaultStored");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("errorText");

        // The status of 200 is never used in this row: without vault data the call fails before a
        // request is sent, so the test expects none at the peer.
        QTest::newRow("vault data missing")
            << false << 200
            << QStringLiteral("Exception: Faltan datos de configuración local. Por favor, reinicia la app.");
        QTest::newRow("token refused")
            << true << 401
            << QStringLiteral("El token de API es incorrecto o ha sido revocado. Por favor, configúralo de nuevo "
                              "en los ajustes.");
        QTest::newRow("wipe code is just an error here") << true << 403 << QStringLiteral("REMOTE_WIPE_REQUESTED");
    }

    void failuresStoreNothing()
    {
        QFETCH(bool, vaultStored);
        QFETCH(int, status);
        QFETCH(QString, errorText);
        m_peer.reply.status = status;
        // A 403 is answered with the plain text of a revoked device, the other rows with a JSON
        // error. The reply must be in place before the call, since the peer answers while
        // waitFor() is running.
        m_peer.reply.body = status == 403 ? QByteArray("Device has been revoked") : R"({"error":{"code":2001}})";
        TestContext tc(1.0, m_peer.contextAdjuster());
        if (vaultStored)
            storeVault(tc);
        tc.preferences->setString(QString::fromLatin1(Prefs::kApiToken), QStringLiteral("previous"));
        // Taken after the seeding above, so that only writes made by the call itself can change
        // the count.
        const int writesBefore = tc.preferences->writeCount;

        QString text;
        try {
            ::waitFor(CloudConnectionService::connectAndSaveToken(tc.context(), kToken, QStringLiteral("Windows"),
                                                                  testKey(1)));
        } catch (const std::exception& e) {
            // The global function needs its qualifier here, because the fetched column of the same
            // name hides it. If nothing is thrown the text stays empty and the comparison fails,
            // as each row expects a message.
            text = ::errorText(e);
        }
        QCOMPARE(text, errorText);
        QCOMPARE(m_peer.requests.size(), vaultStored ? 1 : 0);
        QCOMPARE(tc.preferences->writeCount, writesBefore);
        QCOMPARE(tc.preferences->getString(QString::fromLatin1(Prefs::kApiToken)), QStringLiteral("previous"));
    }

    void emptyTokenIsSentAndStoredEmpty()
    {
        m_peer.reply.status = 204;
        TestContext tc(1.0, m_peer.contextAdjuster());
        storeVault(tc);
        tc.preferences->setString(QString::fromLatin1(Prefs::kDeviceId), QString()); // empty counts as present
        ::waitFor(CloudConnectionService::connectAndSaveToken(tc.context(), QString(), QStringLiteral("Windows"),
                                                              testKey(2)));
        const HttpsPeer::Request& request = m_peer.requests.first();
        // The name is looked up separately, so that a header left out is not mistaken for one sent
        // with an empty value.
        QVERIFY(request.headerNames().contains("auth-token"));
        QCOMPARE(request.header("auth-token"), QByteArray());
        // The signature is the Base64 of an HMAC-SHA256 over the timestamp, a colon and the body,
        // with the token as key; here that key is empty.
        QCOMPARE(request.header("x-request-signature"),
                 QMessageAuthenticationCode::hash(request.header("x-request-timestamp") + ':' + request.body,
                                                  QByteArray(), QCryptographicHash::Sha256)
                     .toBase64());
        QCOMPARE(tc.preferences->getString(QString::fromLatin1(Prefs::kApiToken)), QString());
        // An empty token is stored as empty text rather than encrypted, and loading it gives no
        // token, just as when nothing was stored.
        QCOMPARE(CloudConnectionService::loadStoredToken(tc.context(), testKey(2)), std::nullopt);
    }

    void loadingTheStoredToken()
    {
        TestContext tc;
        QCOMPARE(CloudConnectionService::loadStoredToken(tc.context(), testKey(3)), std::nullopt);
        // Stored under another key: the screen shows the failure text as the token.
        tc.preferences->setString(QString::fromLatin1(Prefs::kApiToken), CryptoService().encrypt(kToken, testKey(4)));
        ConsoleCapture console;
        // A wrong key neither throws nor gives an empty result: the optional holds the failure
        // text, so a caller cannot detect this case by testing for a value.
        QCOMPARE(CloudConnectionService::loadStoredToken(tc.context(), testKey(3)),
                 std::optional<QString>(CryptoService::kDecryptionFailure));
    }
};

QTEST_GUILESS_MAIN(CloudConnectionTest)
#include "tst_cloud_connection.moc"
