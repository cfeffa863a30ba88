/*
 * Checks that a new device can take over a vault from the cloud: fetch the salt and verification
 * hash, derive the key from the master password, compare hashes, register the device, and only
 * then store anything. The peer's handler answers the GET with the setup info and the other
 * request with the registration result. The number of recorded requests therefore tells how far a
 * restore came, and the preferences' write count tells whether it left traces. Salt and hash are
 * derived once in initTestCase(), which the replies and expected values depend on.
 */
#include "https_peer.h"
#include "test_context.h"

#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "protocol/errors.h"
#include "sync/restore_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// The trailing space must arrive unchanged in the header and in the decrypted preference.
const QString kToken = QStringLiteral("tok ");
const QString kPassword = QStringLiteral("contraseña maestra");
const QString kDeviceId = QStringLiteral("bmV3LWRldmljZQ==");

// Gives the text of the failure, or an empty string if the restore succeeds. The empty string
// matches none of the expectations in the failure test, so an unexpected success is reported
// there.
QString restoreError(TestContext& tc, const QString& password)
{
    try {
        ::waitFor(
            RestoreService::restoreFromCloud(tc.context(), kToken, password, kDeviceId, QStringLiteral("Windows")));
    } catch (const std::exception& e) {
        return errorText(e);
    }
    return {};
}

} // namespace

class RestoreServiceTest : public QObject
{
    Q_OBJECT

private:
    HttpsPeer m_peer;
    QString m_salt;
    QString m_hash;

    // Setup info first, then whatever `registration` says.
    void answer(const QByteArray& setupInfo, int registrationStatus = 204,
                const QByteArray& registrationBody = QByteArray())
    {
        // The method tells the two requests apart, so no counter is needed. Capturing by value
        // matters: the arguments may be temporaries, and the handler is called long after this
        // function has returned.
        m_peer.handler = [=](const HttpsPeer::Request& request) {
            HttpsPeer::Reply reply;
            if (request.method == "GET") {
                reply.body = setupInfo;
            } else {
                reply.status = registrationStatus;
                reply.body = registrationBody;
            }
            return reply;
        };
    }

    QByteArray goodSetupInfo() const
    {
        // The extra member checks that unknown fields in the reply are ignored.
        return QJsonDocument(QJsonObject{{QStringLiteral("master_key_salt"), m_salt},
                                         {QStringLiteral("verification_hash"), m_hash},
                                         {QStringLiteral("other"), 1}})
            .toJson(QJsonDocument::Compact);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        m_salt = QString::fromLatin1(salt.toBase64());
        // The hash is computed from the derived key, not from the password itself, with the same
        // steps the restore must repeat to accept kPassword.
        m_hash = QString::fromLatin1(
            CryptoService::hashKeyForVerification(CryptoService::deriveKeyBlocking(kPassword, salt)).toBase64());
    }

    // The handler is left in place, so each test has to install its own before it starts a
    // restore.
    void init() { m_peer.requests.clear(); }

    void restoreRegistersThenStoresTheVault()
    {
        answer(goodSetupInfo());
        TestContext tc(1.0, m_peer.contextAdjuster());
        const VaultKey key = ::waitFor(
            RestoreService::restoreFromCloud(tc.context(), kToken, kPassword, kDeviceId, QStringLiteral("Windows")));
        // The returned key is checked through its verification hash, which shows that it was
        // derived from the password and the salt in the reply.
        QCOMPARE(QString::fromLatin1(CryptoService::hashKeyForVerification(key).toBase64()), m_hash);

        // The comparison of sizes guards the indexing below: a failed one leaves the test before
        // requests[1] is read.
        QCOMPARE(m_peer.requests.size(), 2);
        QCOMPARE(m_peer.requests[0].target, QByteArray("/vazuzizadaz/api/setup-info"));
        QCOMPARE(m_peer.requests[0].header("auth-token"), kToken.toUtf8());
        const HttpsPeer::Request& registration = m_peer.requests[1];
        QCOMPARE(registration.target, QByteArray("/vazuzizadaz/api/device/register"));
        QCOMPARE(registration.header("device-id"), kDeviceId.toUtf8());
        // Salt and hash must go back exactly as received. The device name says Restaurado, unlike
        // the Principal of a first connection.
        QCOMPARE(
            registration.body,
            (QStringLiteral(
                 R"j({"device_id":"%1","master_key_salt":"%2","verification_hash":"%3",)j"
                 R"j("device_name":"Dispositivo Restaurado (Windows)","device_os":"Windows","protocol_version":2})j")
                 .arg(kDeviceId, m_salt, m_hash))
                .toUtf8());

        const auto text = [&](const char* key) { return tc.preferences->getString(QString::fromLatin1(key)); };
        QCOMPARE(text(Prefs::kMasterSalt), m_salt);
        QCOMPARE(text(Prefs::kMasterHash), m_hash);
        QCOMPARE(text(Prefs::kDeviceId), kDeviceId);
        QCOMPARE(tc.preferences->getBool(QString::fromLatin1(Prefs::kIsSetupComplete)), true);
        QCOMPARE(CryptoService().decrypt(text(Prefs::kApiToken).value(), key), kToken);
        // One write for each value: salt, hash, device id, setup flag and token. Nothing was
        // seeded here, so a sixth write would mean that something is stored twice or too early.
        QCOMPARE(tc.preferences->writeCount, 5);
    }

    // The last column shows where a restore stops: 1 means before the registration, 2 means that
    // the registration itself was refused. Where it is 1, the registration status is never used.
    void failuresBeforeStoringAnything_data()
    {
        QTest::addColumn<QByteArray>("setupInfo");
        QTest::addColumn<int>("setupStatus");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("registrationStatus");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("requests");

        const QString missing = QStringLiteral(
            "Exception: Los datos de configuración (salt/hash) recibidos de la nube son inválidos o nulos.");
        QTest::newRow("token refused") << QByteArray(R"({"error":{"code":2001}})") << 401 << kPassword << 204
                                       << QStringLiteral("El token de API es incorrecto o ha sido revocado. Por "
                                                         "favor, configúralo de nuevo en los ajustes.")
                                       << 1;
        QTest::newRow("hash missing") << QByteArray(R"({"master_key_salt":"AAAAAAAAAAAAAAAAAAAAAA=="})") << 200
                                      << kPassword << 204 << missing << 1;
        QTest::newRow("salt null") << QByteArray(R"({"master_key_salt":null,"verification_hash":"x"})") << 200
                                   << kPassword << 204 << missing << 1;
        // The asterisk is not in the Base64 alphabet. The hash is present, so the row gets past
        // the check for missing values and fails on the salt.
        QTest::newRow("salt not base64") << QByteArray(R"({"master_key_salt":"no*base64","verification_hash":"x"})")
                                         << 200 << kPassword << 204
                                         << QStringLiteral(
                                                "Exception: La sal maestra recibida de la nube no es base64 válido.")
                                         << 1;
        // Valid JSON of the wrong kind. The empty error text is a marker: the test then checks
        // only the start of the message.
        QTest::newRow("not an object") << QByteArray("[]") << 200 << kPassword << 204 << QString() << 1;
        // Empty setup info stands for the good reply, which the test fills in. The wrong password
        // is noticed on the device by comparing hashes, so no registration is sent.
        QTest::newRow("wrong master password")
            << QByteArray() << 200 << QStringLiteral("otra") << 204
            << QStringLiteral("Exception: La contraseña maestra es incorrecta.") << 1;
        // The only row to reach the second request: the password is right, yet the vault must
        // still not be stored.
        QTest::newRow("registration refused")
            << QByteArray() << 200 << kPassword << 409
            << QStringLiteral("Este dispositivo ya está vinculado a otra cuenta y no puede ser registrado.") << 2;
    }

    void failuresBeforeStoringAnything()
    {
        QFETCH(QByteArray, setupInfo);
        QFETCH(int, setupStatus);
        QFETCH(QString, password);
        QFETCH(int, registrationStatus);
        QFETCH(QString, error);
        QFETCH(int, requests);
        if (setupInfo.isEmpty())
            setupInfo = goodSetupInfo();
        // Unlike answer(), this also sets the status of the GET. The error body for the
        // registration is the same in each row, but only the last row gets as far as receiving it.
        m_peer.handler = [=](const HttpsPeer::Request& request) {
            HttpsPeer::Reply reply;
            reply.status = request.method == "GET" ? setupStatus : registrationStatus;
            reply.body = request.method == "GET" ? setupInfo : QByteArray(R"({"error":{"code":5002}})");
            return reply;
        };
        TestContext tc(1.0, m_peer.contextAdjuster());

        const QString text = restoreError(tc, password);
        if (error.isEmpty())
            QVERIFY(text.startsWith(QStringLiteral("Exception: "))); // a format error of its own words
        else
            QCOMPARE(text, error);
        QCOMPARE(m_peer.requests.size(), requests);
        // The context is new for each row and nothing is seeded, so zero writes means that a
        // failed restore leaves the device as it was.
        QCOMPARE(tc.preferences->writeCount, 0);
    }
};

QTEST_GUILESS_MAIN(RestoreServiceTest)
#include "tst_restore_service.moc"
