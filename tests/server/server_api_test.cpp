/*
 * Runs the real server program and checks its HTTP interface, its log and its administration
 * commands, on the database backend given to the constructor. initTestCase starts the shared
 * server, creates an account and registers one device; later tests rely on the token, account name
 * and device id it leaves in the members. Requests go through SignedClient, except where
 * exchangeRaw writes the bytes itself. Tests that need other options, or would disturb the shared
 * server, start a ServerProcess of their own, often on a fresh database. Tests that need an
 * untouched vault or change a token create a new account first.
 */
#include "server_api_test.h"

#include "protocol/api_protocol.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTest>

using namespace std::chrono_literals;

namespace {

const QString kRegisterPath = QString::fromLatin1(ApiProtocol::kRegisterDevicePath);
const QString kSyncPath = QString::fromLatin1(ApiProtocol::kSyncPath);
const QString kSetupPath = QString::fromLatin1(ApiProtocol::kSetupInfoPath);
const QString kSalt = QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZg==");
const QString kHash = QStringLiteral("eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg=");
// The smallest sync body the server accepts. bodyLimit inserts a member right after its first
// character, so it has to start with the brace and keep at least one member for the comma to lead
// to.
const QByteArray kEmptySync =
    R"({"last_sync_timestamp":"1970-01-01T00:00:00.000Z","password_changes":[],"category_changes":[]})";
const QString kUploadPath = QString::fromLatin1(ApiProtocol::kKeyMoveUploadPath);
const QString kCommitPath = QString::fromLatin1(ApiProtocol::kKeyMoveCommitPath);
// Carries the same move id and key generation as kCommit. A registered device gets 200 for it, as
// the test behind one address shows.
const QByteArray kEmptyUpload = R"({"move_id":"m-1","key_generation":1,"password_changes":[],"category_changes":[]})";
// A commit that gets as far as the device's last synchronisation, which it does not name.
const QByteArray kCommit =
    R"({"move_id":"m-1","key_generation":1,"last_sync_timestamp":"","master_key_salt":"MDEyMzQ1Njc4OWFiY2RlZg==",)"
    R"("verification_hash":"MDEyMzQ1Njc4OWFiY2RlZg==","password_count":0,"category_count":0})";
// A well-formed token that no account has.
const QString kStrangerToken = QStringLiteral("vz1.0123456789abcdef.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");

// How a test request departs from a genuine one.
enum class Tamper {
    // The request goes out as a genuine client would send it; rows that test the body use this, so
    // that the credentials cannot be what is refused.
    None,
    // The signature header is left out.
    Unsigned,
    // The header names the real account, but the signature is made with kStrangerToken.
    SignedWithOtherToken,
    // One space is added after the body. JSON allows it there, so the signature alone is what no
    // longer fits.
    BodyChangedAfterSigning,
    // Header and signature both use kStrangerToken: they agree with each other, and the account is
    // what is lacking.
    UnknownToken,
    NoToken,
    // Six minutes off is refused, in both directions; requestTimesWithinTheWindowAreAccepted shows
    // that four minutes off is served.
    TimestampBehind,
    TimestampAhead,
    TimestampNotATime,
    NoDeviceId,
};

// The stored form of a sync body with one entry whose fields are replaced as given.
QByteArray syncWithEntry(const QString& fields)
{
    // The template brings the braces of the entry, so callers pass just its members, separated by
    // commas.
    return QStringLiteral(
               R"({"last_sync_timestamp":"1970-01-01T00:00:00.000Z","password_changes":[{%1}],"category_changes":[]})")
        .arg(fields)
        .toUtf8();
}

// The refusal rows edit this text by exact match, commas included. A replacement that finds
// nothing leaves the entry as it is, and the row then sends a valid entry where it expects a
// refusal, so a change of spelling or order here has to be followed there.
const QString kEntryFields = QStringLiteral(
    R"("uuid":"e-1","site":"s","username":"u","password":"p","notes":"","url":"","is_deleted":false,)"
    R"("created_at":"2024-05-01T08:30:00.250Z","updated_at":"2024-05-01T08:30:00.250Z","category_uuid":null)");

// What the server sent back on a connection of its own, and whether it closed it.
struct RawExchange
{
    // The bytes of all replies one after another, heads and bodies together.
    QByteArray received;
    // Stays false when the TLS handshake fails, since exchangeRaw then returns before it looks at
    // the socket's state.
    bool closed = false;

    // Counts status lines. This works as long as no header or body repeats that text.
    int replies() const { return int(received.count("HTTP/1.1 ")); }
};

// Writes each request as it is over one TLS connection of its own, the way a client of its own
// making could (Qt's client never sends such requests), each once the previous one's reply is
// in; then, when asked, waits for the server to close the connection.
RawExchange exchangeRaw(const QUrl& base, const QSslCertificate& trusted, const QList<QByteArray>& requests,
                        bool untilClosed)
{
    QSslSocket socket;
    // The test certificate replaces the default authorities for this socket, so the handshake
    // succeeds with the fixture's server without turning verification off.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({trusted});
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(base.host(), quint16(base.port()));
    RawExchange exchange;
    // A failed handshake gives an empty exchange; the callers then fail on the missing status
    // line.
    if (!socket.waitForEncrypted(10000))
        return exchange;
    // One limit of 30 seconds for the whole exchange: all requests and the wait for the close
    // share it.
    const QDeadlineTimer deadline(30000);
    // Request i is answered once more than i status lines are in and the bytes end with a brace.
    // For the second request (i = 1) that means two status lines, so the first reply, still in the
    // buffer, cannot be taken for the second. The wait also ends when the server closes the
    // connection.
    for (qsizetype i = 0; i < requests.size(); ++i) {
        socket.write(requests[i]);
        // A reply is whole once its body has arrived: every reply here is short JSON.
        while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState &&
               !(exchange.replies() > i && exchange.received.endsWith('}'))) {
            // Waits in short steps, so that the deadline and the state of the connection are
            // looked at again at least about every 100 ms, even if nothing arrives.
            socket.waitForReadyRead(100);
            exchange.received += socket.readAll();
        }
    }
    // Skipped for requests that should leave the connection open: waiting for a close there would
    // use up the whole deadline.
    while (untilClosed && !deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(100);
        exchange.received += socket.readAll();
    }
    // The last bytes can arrive together with the close, which ends the loops above before they
    // are read.
    exchange.received += socket.readAll();
    // A connection that is still closing counts as closed too.
    exchange.closed = socket.state() != QAbstractSocket::ConnectedState;
    return exchange;
}

} // namespace

ServerApiTest::ServerApiTest(ServerFixture::Backend backend)
    : m_fixture(backend)
{
}

void ServerApiTest::initTestCase()
{
    // A skip here, in initTestCase, skips all the tests of the class, not just this function.
    if (m_fixture.postgresMissing())
        QSKIP("PostgreSQL is not installed");
    // The refusal tables fail on purpose, many times, from this one address.
    QVERIFY2(m_fixture.setUp({QStringLiteral("--auth-failure-allowance"), QStringLiteral("1000000")}),
             qPrintable(m_fixture.problem()));
    // Also writes the account's name into m_account, which the backup test looks for in the copy.
    m_token = m_fixture.createAccount(&m_account);
    QVERIFY(!m_token.isEmpty());
    // A device has to be registered before it may synchronise, so the tests that sign with
    // m_deviceId depend on this.
    QCOMPARE(registerDevice(m_token, m_deviceId).status, 200);
}

// Builds the registration body. An empty salt or hash stands for the default one, so this function
// cannot produce a body with an empty or missing value; the row "hash missing" writes its JSON by
// hand for that reason.
QByteArray ServerApiTest::registration(const QString& deviceId, const QString& salt, const QString& hash) const
{
    const QJsonObject body{
        {QStringLiteral("device_id"), deviceId},
        {QStringLiteral("master_key_salt"), salt.isEmpty() ? kSalt : salt},
        {QStringLiteral("verification_hash"), hash.isEmpty() ? kHash : hash},
        {QStringLiteral("device_name"), QStringLiteral("Dispositivo Principal (Linux)")},
        {QStringLiteral("device_os"), QStringLiteral("Linux")},
    };
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

HttpReply ServerApiTest::registerDevice(const QString& token, const QString& deviceId, const QString& salt,
                                        const QString& hash)
{
    // The device id goes into the body and into the header. The server refuses a registration
    // where the two differ, so they have to come from the same argument.
    return m_fixture.client().signedPost(kRegisterPath, registration(deviceId, salt, hash), token, deviceId);
}

void ServerApiTest::setupInfoAnswersTheVault()
{
    // An account of its own: the shared one already has a vault, and the first answer here must
    // show the state before any registration.
    const QString token = m_fixture.createAccount();
    SignedClient& client = m_fixture.client();
    HttpReply reply = client.get(kSetupPath, {{ApiProtocol::kHeaderAuthToken, token.toUtf8()}});
    QCOMPARE(reply.status, 200);
    // Compares the bytes, so the order of the members and the lack of spaces are checked as well.
    // Without a vault the salt and the hash are null, while the key generation is already 1.
    QCOMPARE(reply.body, QByteArray(R"({"master_key_salt":null,"verification_hash":null,"key_generation":1})"));

    // The first registration stores its salt and hash as the account's vault, which the next
    // answer must give back.
    QCOMPARE(registerDevice(token, QStringLiteral("setup-device")).status, 200);
    reply = client.get(kSetupPath, {{ApiProtocol::kHeaderAuthToken, token.toUtf8()}});
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.contentType, QByteArray("application/json"));
    QCOMPARE(reply.json().value(QStringLiteral("master_key_salt")).toString(), kSalt);
    QCOMPARE(reply.json().value(QStringLiteral("verification_hash")).toString(), kHash);
    QCOMPARE(reply.json().value(QStringLiteral("key_generation")).toInt(), 1);
}

void ServerApiTest::setupInfoNeedsAValidToken_data()
{
    // An empty token alone could mean two things, a header without a value or no header at all;
    // sendHeader tells them apart.
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<bool>("sendHeader");
    QTest::newRow("no header") << QByteArray() << false;
    QTest::newRow("empty token") << QByteArray() << true;
    QTest::newRow("not a token") << QByteArray("hello") << true;
    QTest::newRow("unknown token") << kStrangerToken.toUtf8() << true;
    QString altered = m_token;
    // The new character differs from the old one in either case: A becomes B, anything else
    // becomes A. The parts before it stay the same, so the token differs from a real one in its
    // last part alone.
    altered[altered.size() - 1] = altered.endsWith(QLatin1Char('A')) ? QLatin1Char('B') : QLatin1Char('A');
    QTest::newRow("token with its last character changed") << altered.toUtf8() << true;
}

void ServerApiTest::setupInfoNeedsAValidToken()
{
    QFETCH(QByteArray, token);
    QFETCH(bool, sendHeader);
    SignedClient::Headers headers;
    if (sendHeader)
        headers.append({ApiProtocol::kHeaderAuthToken, token});
    // Setup information needs no signature and no device id; the token header is all that is sent.
    const HttpReply reply = m_fixture.client().get(kSetupPath, headers);
    QCOMPARE(reply.status, 401);
    QCOMPARE(reply.errorCode(), int(ApiProtocol::kInvalidToken));
}

void ServerApiTest::signedRequestRefusals_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("tamper");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");

    // Adds one row per signed endpoint for the given fault. The nine calls below make 36 rows, so
    // the four endpoints are held to the same order of checks and the same codes. The bodies are
    // well formed, so that the refusal comes from the credentials.
    const auto credentials = [&](const char* what, Tamper tamper, int status, int code) {
        QTest::addRow("register, %s", what)
            << kRegisterPath << registration(m_deviceId) << int(tamper) << status << code;
        QTest::addRow("sync, %s", what) << kSyncPath << kEmptySync << int(tamper) << status << code;
        QTest::addRow("key upload, %s", what) << kUploadPath << kEmptyUpload << int(tamper) << status << code;
        QTest::addRow("key commit, %s", what) << kCommitPath << kCommit << int(tamper) << status << code;
    };
    // Faults of the token or of the signature give 401 with kInvalidToken. A bad time or a missing
    // device id gives 400 with kInvalidRequest, although the token is right.
    credentials("unsigned", Tamper::Unsigned, 401, ApiProtocol::kInvalidToken);
    credentials("signed with another token", Tamper::SignedWithOtherToken, 401, ApiProtocol::kInvalidToken);
    credentials("body changed after signing", Tamper::BodyChangedAfterSigning, 401, ApiProtocol::kInvalidToken);
    credentials("unknown token", Tamper::UnknownToken, 401, ApiProtocol::kInvalidToken);
    credentials("no token", Tamper::NoToken, 401, ApiProtocol::kInvalidToken);
    credentials("timestamp six minutes behind", Tamper::TimestampBehind, 400, ApiProtocol::kInvalidRequest);
    credentials("timestamp six minutes ahead", Tamper::TimestampAhead, 400, ApiProtocol::kInvalidRequest);
    credentials("timestamp not a time", Tamper::TimestampNotATime, 400, ApiProtocol::kInvalidRequest);
    credentials("no device-id", Tamper::NoDeviceId, 400, ApiProtocol::kInvalidRequest);

    // Adds a row whose headers are right and whose signature fits the content, so the request gets
    // past the credentials and is judged by its body.
    const auto body = [&](const char* what, const QString& path, const QByteArray& content, int status, int code) {
        QTest::addRow("%s", what) << path << content << int(Tamper::None) << status << code;
    };
    const int invalid = ApiProtocol::kInvalidRequest;
    body("register, body not JSON", kRegisterPath, "{device", 400, invalid);
    // The header still carries m_deviceId, because signedRequestRefusals signs with it whatever
    // the body says.
    body("register, device_id differs from header", kRegisterPath, registration(QStringLiteral("other")), 400, invalid);
    body("register, salt not base64", kRegisterPath, registration(m_deviceId, QStringLiteral("no base64!")), 400,
         invalid);
    // Written by hand, because registration() would put the default hash in place of an empty one.
    body("register, hash missing", kRegisterPath,
         QJsonDocument(
             QJsonObject{{QStringLiteral("device_id"), m_deviceId}, {QStringLiteral("master_key_salt"), kSalt}})
             .toJson(QJsonDocument::Compact),
         400, invalid);
    // Valid JSON, but a list: the body has to be an object.
    body("sync, body not JSON", kSyncPath, "[]", 400, invalid);
    body("sync, last_sync_timestamp a number", kSyncPath,
         R"({"last_sync_timestamp":5,"password_changes":[],"category_changes":[]})", 400, invalid);
    body("sync, changes not a list", kSyncPath,
         R"({"last_sync_timestamp":"","password_changes":{},"category_changes":[]})", 400, invalid);
    // The comma is removed together with the member, so the rest stays valid JSON and the missing
    // field is what gets refused. The rows without uuid work the same way.
    body("sync, entry without site", kSyncPath,
         syncWithEntry(QString(kEntryFields).replace(QStringLiteral(R"("site":"s",)"), QString())), 400, invalid);
    body("sync, entry with null password", kSyncPath,
         syncWithEntry(
             QString(kEntryFields).replace(QStringLiteral(R"("password":"p")"), QStringLiteral(R"("password":null)"))),
         400, invalid);
    body("sync, entry time not ISO 8601", kSyncPath,
         syncWithEntry(QString(kEntryFields)
                           .replace(QStringLiteral(R"("updated_at":"2024-05-01T08:30:00.250Z")"),
                                    QStringLiteral(R"("updated_at":"yesterday")"))),
         400, invalid);
    body("sync, entry without uuid", kSyncPath,
         syncWithEntry(QString(kEntryFields).replace(QStringLiteral(R"("uuid":"e-1",)"), QString())), 400, invalid);
    body(
        "sync, category deleted as 2", kSyncPath,
        R"({"last_sync_timestamp":"","password_changes":[],"category_changes":[{"id":1,"uuid":"c","name":"n",)"
        R"("icon_name":null,"is_deleted":2,"created_at":"2024-05-01T08:30:00.250Z","updated_at":"2024-05-01T08:30:00.250Z"}]})",
        400, invalid);
    // key_generation may be left out of a sync, as in kEmptySync, which gets 200. When it is
    // there, 0 is refused, and so is a number written as text.
    body("sync, key_generation 0", kSyncPath,
         R"({"last_sync_timestamp":"","password_changes":[],"category_changes":[],"key_generation":0})", 400, invalid);
    body("sync, key_generation a text", kSyncPath,
         R"({"last_sync_timestamp":"","password_changes":[],"category_changes":[],"key_generation":"1"})", 400,
         invalid);
    // Takes its text by value, so the shared constants are not altered. As with kEntryFields, a
    // "from" text that is not found leaves the body valid, and the row then fails on the status.
    const auto changed = [](QByteArray text, const char* from, const char* to) { return text.replace(from, to); };
    body("key upload, body not JSON", kUploadPath, "{move", 400, invalid);
    // Makes an upload body out of a sync body: the member for the last synchronisation is swapped
    // for the move id and the key generation, and the faulty entry stays.
    body("key upload, entry without site", kUploadPath,
         changed(syncWithEntry(QString(kEntryFields).replace(QStringLiteral(R"("site":"s",)"), QString())),
                 R"("last_sync_timestamp":"1970-01-01T00:00:00.000Z")", R"("move_id":"m-1","key_generation":1)"),
         400, invalid);
    body("key commit, salt not base64", kCommitPath,
         changed(kCommit, R"("master_key_salt":"MDEyMzQ1Njc4OWFiY2RlZg==")", R"("master_key_salt":"no base64!")"), 400,
         invalid);
    body("key commit, hash missing", kCommitPath,
         changed(kCommit, R"("verification_hash":"MDEyMzQ1Njc4OWFiY2RlZg==",)", ""), 400, invalid);
    body("key commit, negative count", kCommitPath, changed(kCommit, R"("password_count":0)", R"("password_count":-1)"),
         400, invalid);
    body("key commit, count not whole", kCommitPath,
         changed(kCommit, R"("category_count":0)", R"("category_count":0.5)"), 400, invalid);
    // Leaving the member out is a malformed request, 400. An empty text in it is well formed and
    // is refused later, with 409, as the last row shows.
    body("key commit, last_sync_timestamp missing", kCommitPath, changed(kCommit, R"("last_sync_timestamp":"",)", ""),
         400, invalid);
    // A commit has to name the key generation, while a sync may leave it out.
    body("key commit, no key_generation", kCommitPath, changed(kCommit, R"("key_generation":1,)", ""), 400, invalid);
    // Well formed, from a registered device, on the account's key: the vault comes next.
    body("key commit, last synchronisation not named", kCommitPath, kCommit, 409, ApiProtocol::kVaultChangedDuringMove);
}

void ServerApiTest::signedRequestRefusals()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, tamper);
    QFETCH(int, status);
    QFETCH(int, code);

    // The time is chosen before signing, so in the three timestamp rows the signature fits the
    // time that is sent, and the time itself is the fault.
    QString timestamp = SignedClient::timestampNow();
    if (Tamper(tamper) == Tamper::TimestampBehind)
        timestamp = SignedClient::timestampNow(-6min);
    else if (Tamper(tamper) == Tamper::TimestampAhead)
        timestamp = SignedClient::timestampNow(6min);
    else if (Tamper(tamper) == Tamper::TimestampNotATime)
        timestamp = QStringLiteral("now");
    // Two tokens are kept apart: the one in the header and the one that signs. UnknownToken
    // changes both, SignedWithOtherToken just the second.
    const QString token = Tamper(tamper) == Tamper::UnknownToken ? kStrangerToken : m_token;
    const QString signingToken = Tamper(tamper) == Tamper::SignedWithOtherToken ? kStrangerToken : token;
    // The changes below rely on the order of this list: the token is at index 1, the device id at
    // index 2 and the signature comes last. If signedHeaders changes that order, they would alter
    // or remove the wrong header.
    SignedClient::Headers headers = SignedClient::signedHeaders(signingToken, m_deviceId, timestamp, body);
    // signedHeaders writes the signing token into the header. This puts the intended one back,
    // which matters for SignedWithOtherToken; in the other rows the two are equal.
    headers[1].second = token.toUtf8();
    // A row has one fault, so at most one of these removals runs and none shifts the index of
    // another.
    if (Tamper(tamper) == Tamper::Unsigned)
        headers.removeLast();
    if (Tamper(tamper) == Tamper::NoToken)
        headers.removeAt(1);
    if (Tamper(tamper) == Tamper::NoDeviceId)
        headers.removeAt(2);
    // The headers were signed over body; what is sent differs from it in this one case.
    const QByteArray sent = Tamper(tamper) == Tamper::BodyChangedAfterSigning ? body + ' ' : body;

    const HttpReply reply = m_fixture.client().post(path, sent, headers);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.contentType, QByteArray("application/json"));
    QCOMPARE(reply.errorCode(), code);
    // A refusal is JSON with a message text beside the code; the wording is left open.
    QVERIFY(reply.json().value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).isString());
}

void ServerApiTest::requestTimesWithinTheWindowAreAccepted_data()
{
    // Together with the refused rows at six minutes, these place the limit somewhere between four
    // and six minutes on either side.
    QTest::addColumn<int>("offsetSeconds");
    QTest::newRow("four minutes behind") << -240;
    QTest::newRow("on time") << 0;
    QTest::newRow("four minutes ahead") << 240;
}

void ServerApiTest::requestTimesWithinTheWindowAreAccepted()
{
    QFETCH(int, offsetSeconds);
    const HttpReply reply =
        m_fixture.client().signedPost(kSyncPath, kEmptySync, m_token, m_deviceId, std::chrono::seconds(offsetSeconds));
    QCOMPARE(reply.status, 200);
}

void ServerApiTest::replayedSignatureIsRefusedByEveryProcess()
{
    // Made once and sent three times, so time, body and signature are identical in each try.
    const SignedClient::Headers headers =
        SignedClient::signedHeaders(m_token, m_deviceId, SignedClient::timestampNow(), kEmptySync);
    QCOMPARE(m_fixture.client().post(kSyncPath, kEmptySync, headers).status, 200);
    HttpReply again = m_fixture.client().post(kSyncPath, kEmptySync, headers);
    // The signature is still correct and the time still within the window; having been used before
    // is what makes the request invalid. The code is 400, not the 401 of a wrong signature.
    QCOMPARE(again.status, 400);
    QCOMPARE(again.errorCode(), int(ApiProtocol::kInvalidRequest));

    // A second process on the same database knows the signature too.
    ServerProcess other;
    // Same database and same certificate as the shared server, but a process that has seen none of
    // these requests. It can know the signature only through the database.
    QVERIFY(other.start(m_fixture.database(), &m_fixture.certificate(),
                        {QStringLiteral("--auth-failure-allowance"), QStringLiteral("1000000")}));
    SignedClient otherClient(other.url(), m_fixture.certificate().certificate());
    again = otherClient.post(kSyncPath, kEmptySync, headers);
    QCOMPARE(again.status, 400);
    QCOMPARE(again.errorCode(), int(ApiProtocol::kInvalidRequest));
    // ...and serves fresh requests of the same device.
    QCOMPARE(otherClient.signedPost(kSyncPath, kEmptySync, m_token, m_deviceId).status, 200);
}

void ServerApiTest::registrationFixesTheVault()
{
    // A new account, so that the first registration below is the one that fixes salt and hash.
    const QString token = m_fixture.createAccount();
    QCOMPARE(registerDevice(token, QStringLiteral("vault-a")).status, 200);
    // Registering again, and registering a second device with the same vault, is harmless.
    QCOMPARE(registerDevice(token, QStringLiteral("vault-a")).status, 200);
    QCOMPARE(registerDevice(token, QStringLiteral("vault-b")).status, 200);

    // A device not seen before, with another salt.
    const HttpReply conflict =
        registerDevice(token, QStringLiteral("vault-c"), QStringLiteral("b3RoZXJzYWx0b3RoZXJzYQ=="));
    QCOMPARE(conflict.status, 409);
    QCOMPARE(conflict.errorCode(), int(ApiProtocol::kVaultConflict));
    // A device already registered, with the right salt and a different hash: kSalt serves here as
    // a value that is valid base64 but not the stored hash. Being known does not let a device
    // change the vault.
    const HttpReply otherHash = registerDevice(token, QStringLiteral("vault-a"), kSalt, kSalt);
    QCOMPARE(otherHash.errorCode(), int(ApiProtocol::kVaultConflict));

    // The vault stays the first one.
    const HttpReply setup = m_fixture.client().get(kSetupPath, {{ApiProtocol::kHeaderAuthToken, token.toUtf8()}});
    QCOMPARE(setup.json().value(QStringLiteral("master_key_salt")).toString(), kSalt);
    QCOMPARE(setup.json().value(QStringLiteral("verification_hash")).toString(), kHash);
}

void ServerApiTest::deviceOfAnotherAccountIsRefused()
{
    const QString first = m_fixture.createAccount();
    const QString second = m_fixture.createAccount();
    // The id now belongs to the first account. Ids are unique over the whole server, so the second
    // account can neither register it nor synchronise with it, even with a valid token and
    // signature.
    QCOMPARE(registerDevice(first, QStringLiteral("shared-device")).status, 200);

    HttpReply reply = registerDevice(second, QStringLiteral("shared-device"));
    QCOMPARE(reply.status, 409);
    QCOMPARE(reply.errorCode(), int(ApiProtocol::kDeviceOfAnotherAccount));
    reply = m_fixture.client().signedPost(kSyncPath, kEmptySync, second, QStringLiteral("shared-device"));
    QCOMPARE(reply.errorCode(), int(ApiProtocol::kDeviceOfAnotherAccount));
    // A device no account knows must register before it synchronises.
    reply = m_fixture.client().signedPost(kSyncPath, kEmptySync, second, QStringLiteral("stranger-device"));
    // Token and signature are right, yet the answer is 401: the token alone does not make a device
    // known.
    QCOMPARE(reply.status, 401);
    QCOMPARE(reply.errorCode(), int(ApiProtocol::kInvalidToken));
}

void ServerApiTest::revokedDeviceHearsSoOnEveryEndpointUntilForgotten()
{
    const QString token = m_fixture.createAccount();
    const QString device = QStringLiteral("to-be-revoked");
    QCOMPARE(registerDevice(token, device).status, 200);
    QCOMPARE(m_fixture.client().signedPost(kSyncPath, kEmptySync, token, device).status, 200);
    // The command is given the database, not the running server, which must see the change at the
    // next request.
    QCOMPARE(ServerProcess::command({QStringLiteral("revoke-device"), device}, m_fixture.database()).exitCode, 0);

    SignedClient& client = m_fixture.client();
    // The revocation comes before the other checks. A time 20 minutes off would give 400
    // otherwise, and a registration would be repeated without harm. Setup information does not
    // need a device id, but when the header names a revoked device, the answer is the same
    // refusal.
    const QList<HttpReply> replies{
        client.signedPost(kSyncPath, kEmptySync, token, device),
        client.signedPost(kSyncPath, kEmptySync, token, device, -20min), // whatever its clock says
        registerDevice(token, device),
        client.signedPost(kUploadPath, kEmptyUpload, token, device),
        client.signedPost(kCommitPath, kCommit, token, device),
        client.get(kSetupPath,
                   {{ApiProtocol::kHeaderAuthToken, token.toUtf8()}, {ApiProtocol::kHeaderDeviceId, device.toUtf8()}}),
    };
    for (const HttpReply& reply : replies) {
        QCOMPARE(reply.status, 403);
        // Compared whole, because the body is a constant of the protocol and has to be the same on
        // each endpoint.
        QCOMPARE(reply.body, QByteArray(ApiProtocol::kDeviceRevokedBody));
    }

    // Forgetting removes the refusal, but not more: the device has to register again before its
    // next sync.
    QCOMPARE(ServerProcess::command({QStringLiteral("forget-device"), device}, m_fixture.database()).exitCode, 0);
    QCOMPARE(registerDevice(token, device).status, 200);
    QCOMPARE(client.signedPost(kSyncPath, kEmptySync, token, device).status, 200);
}

void ServerApiTest::revokingADeviceCanRotateTheTokenAtOnce()
{
    QString name;
    const QString token = m_fixture.createAccount(&name);
    SignedClient& client = m_fixture.client();
    for (const char* device : {"kept-device", "lost-device", "stolen-device"})
        QCOMPARE(registerDevice(token, QString::fromLatin1(device)).status, 200);

    // Revoking alone shuts the device out, not its token: the output says so and what to do.
    ServerProcess::CommandResult result =
        ServerProcess::command({QStringLiteral("revoke-device"), QStringLiteral("lost-device")}, m_fixture.database());
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.contains(QStringLiteral("still works")), qPrintable(result.out));
    QVERIFY(result.out.contains(QStringLiteral("revoke-device lost-device --rotate-token")));
    // Without --rotate-token there is no new token to print, and the old one must not appear in
    // the output either.
    QVERIFY(!result.out.contains(QStringLiteral("vz1.")));
    // Shows what the warning is about: with the old token, a device under a new id can still
    // register.
    QCOMPARE(registerDevice(token, QStringLiteral("thief-device")).status, 200);

    result = ServerProcess::command(
        {QStringLiteral("revoke-device"), QStringLiteral("stolen-device"), QStringLiteral("--rotate-token")},
        m_fixture.database());
    QCOMPARE(result.exitCode, 0);
    // The new token is the last line of the output, after the messages for the reader.
    const QString rotated = result.out.trimmed().split(QLatin1Char('\n')).last();
    QVERIFY2(rotated.startsWith(QStringLiteral("vz1.")) && rotated != token, qPrintable(result.out));
    QCOMPARE(result.out.count(rotated), 1); // printed once

    // The old token opens nothing any more, the new one works for the devices that stay.
    QCOMPARE(registerDevice(token, QStringLiteral("second-thief")).status, 401);
    // The device that stays gets 401 with the old token, so it has to be given the new one. Its
    // registration survives: the next request needs no new one.
    QCOMPARE(client.signedPost(kSyncPath, kEmptySync, token, QStringLiteral("kept-device")).status, 401);
    QCOMPARE(client.signedPost(kSyncPath, kEmptySync, rotated, QStringLiteral("kept-device")).status, 200);
    QCOMPARE(registerDevice(rotated, QStringLiteral("new-device")).status, 200);
    // The revoked device still hears so with the token it knew, and erases its data.
    const HttpReply revoked = client.signedPost(kSyncPath, kEmptySync, token, QStringLiteral("stolen-device"));
    // 403 and not the 401 that kept-device gets with the same old token.
    QCOMPARE(revoked.status, 403);
    QCOMPARE(revoked.body, QByteArray(ApiProtocol::kDeviceRevokedBody));
    const HttpReply setup = client.get(kSetupPath, {{ApiProtocol::kHeaderAuthToken, token.toUtf8()},
                                                    {ApiProtocol::kHeaderDeviceId, QByteArray("stolen-device")}});
    QCOMPARE(setup.status, 403);

    // An unknown device changes nothing, the token included.
    result = ServerProcess::command(
        {QStringLiteral("revoke-device"), QStringLiteral("no-such"), QStringLiteral("--rotate-token")},
        m_fixture.database());
    // The command fails as a whole: the token from the earlier rotation still works afterwards.
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(client.signedPost(kSyncPath, kEmptySync, rotated, QStringLiteral("kept-device")).status, 200);
}

void ServerApiTest::bodyLimit()
{
    ServerProcess limited;
    // Runs on the shared database, so the account and the device registered in initTestCase are
    // valid here too. The limit is given in bytes.
    QVERIFY(limited.start(m_fixture.database(), &m_fixture.certificate(),
                          {QStringLiteral("--max-body"), QStringLiteral("100000"),
                           QStringLiteral("--auth-failure-allowance"), QStringLiteral("1000000")}));
    SignedClient client(limited.url(), m_fixture.certificate().certificate());

    // Makes a sync body of exactly the given size. The 13 counts the characters added around the
    // filler: 11 before it and 2 after it. kEmptySync has 94, so for 100000 the filler is 99893
    // characters long. The server ignores the extra member, so the size is the one difference. A
    // size below 107 cannot be reached.
    const auto padded = [](qsizetype size) {
        QByteArray body = kEmptySync;
        body.insert(1, R"("padding":")" + QByteArray(size - kEmptySync.size() - 13, 'x') + R"(",)");
        return body;
    };
    // The limit itself is still allowed; one byte more is refused.
    QCOMPARE(client.signedPost(kSyncPath, padded(100000), m_token, m_deviceId).status, 200);
    HttpReply reply = client.signedPost(kSyncPath, padded(100001), m_token, m_deviceId);
    QCOMPARE(reply.status, 413);
    QCOMPARE(reply.errorCode(), int(ApiProtocol::kInvalidRequest));

    // Far beyond the limit the connection is refused before the body is read in.
    reply = client.signedPost(kSyncPath, padded(20 * 1024 * 1024), m_token, m_deviceId);
    // The server may close the connection while the client is still sending. Depending on the
    // moment, the client sees the 413 or just a network error, and both count as a refusal.
    QVERIFY2(reply.status == 413 || reply.error != QNetworkReply::NoError, reply.body.left(200).constData());
    if (reply.status == 413)
        QCOMPARE(reply.errorCode(), int(ApiProtocol::kInvalidRequest));
    // The log proves the refusal in either case. The line has dashes where others have the method
    // and the path.
    QTRY_VERIFY(limited.output().contains(QStringLiteral(" - - 413 ")));
    // The server stays up. Ask on new connections, as the program does for every request: the
    // pooled one the refused upload used may already be closed.
    SignedClient after(limited.url(), m_fixture.certificate().certificate());
    QCOMPARE(after.get(QStringLiteral("/vazuzizadaz/api/health"), {}).status, 200);
    QCOMPARE(after.signedPost(kSyncPath, kEmptySync, m_token, m_deviceId).status, 200);
}

void ServerApiTest::ambiguousBodyLengthIsRefused_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("refused");

    // What a proxy that reads the other length would take for the body, and the server for a
    // request of its own.
    const QByteArray hidden = "GET /vazuzizadaz/api/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The chunk of size 0 ends a chunked body at once. Read as chunked, the hidden request comes
    // next on the connection; read by Content-Length, it is part of the body.
    const QByteArray chunked = "0\r\n\r\n" + hidden;
    const QByteArray hiddenLength = QByteArray::number(hidden.size());
    // By the first length the body is empty and the hidden request is next; by the second it is
    // the body.
    QTest::newRow("two Content-Length, the first 0") << "Content-Length: 0\r\nContent-Length: " + hiddenLength + "\r\n"
                                                     << hidden << true;
    // Refused although both lengths agree: the repetition is enough.
    QTest::newRow("two equal Content-Length")
        << "Content-Length: " + hiddenLength + "\r\nContent-Length: " + hiddenLength + "\r\n"
        << hidden << true;
    QTest::newRow("Transfer-Encoding and Content-Length")
        << "Transfer-Encoding: chunked\r\nContent-Length: " + QByteArray::number(chunked.size()) + "\r\n"
        << chunked << true;
    QTest::newRow("Content-Length and Transfer-Encoding")
        << "Content-Length: " + QByteArray::number(chunked.size()) + "\r\nTransfer-Encoding: chunked\r\n"
        << chunked << true;
    QTest::newRow("Transfer-Encoding twice")
        << QByteArray("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") << chunked << true;
    QTest::newRow("Transfer-Encoding chunked and identity")
        << QByteArray("Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n") << chunked << true;
    // A clear request on the same kind of connection is served, and the connection stays open.
    QTest::newRow("one Content-Length") << QByteArray("Content-Length: 2\r\n") << QByteArray("{}") << false;
    // One chunk of 2 bytes and the closing chunk: the same body as in the row before, framed the
    // other way.
    QTest::newRow("chunked alone") << QByteArray("Transfer-Encoding: chunked\r\n") << QByteArray("2\r\n{}\r\n0\r\n\r\n")
                                   << false;
}

void ServerApiTest::ambiguousBodyLengthIsRefused()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(bool, refused);

    // Credentials of the right shape (an unknown token): the framing is judged before anything else,
    // and a clear request gets as far as the endpoint.
    const QByteArray credentials = QByteArray(ApiProtocol::kHeaderAuthToken) + ": " + kStrangerToken.toLatin1() +
                                   "\r\n" + ApiProtocol::kHeaderTimestamp + ": 2024-05-01T08:00:00.000Z\r\n" +
                                   ApiProtocol::kHeaderSignature + ": AAAA\r\n";
    // The headers of the row end with their own line break, so the one added here is the empty
    // line that ends the head.
    const QByteArray request =
        "POST " + kSyncPath.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + credentials + headers + "\r\n" + body;
    const QByteArray health = "GET /vazuzizadaz/api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // A clear request is followed by a second one on the same connection, which must be served too.
    const RawExchange exchange =
        exchangeRaw(m_fixture.server().url(), m_fixture.certificate().certificate(),
                    refused ? QList<QByteArray>{request} : QList<QByteArray>{request, health}, refused);
    // Skips the head of the first reply. The parsed object is used for refused requests, which
    // have a single reply; with two replies the rest is not one JSON document and the object stays
    // empty.
    const qsizetype bodyStart = exchange.received.indexOf("\r\n\r\n") + 4;
    const QJsonObject reply = QJsonDocument::fromJson(exchange.received.mid(bodyStart)).object();
    if (refused) {
        QVERIFY2(exchange.received.startsWith("HTTP/1.1 400 "), exchange.received.constData());
        QCOMPARE(reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toInt(),
                 int(ApiProtocol::kInvalidRequest));
        // After a refused length nobody can tell where the next request starts, so the connection
        // must not be used again.
        QVERIFY(exchange.closed);
        // Exactly one reply: the hidden request got no answer.
        QCOMPARE(exchange.replies(), 1);
    } else {
        // An unknown token: the endpoint itself saw the request.
        QVERIFY2(exchange.received.startsWith("HTTP/1.1 401 "), exchange.received.constData());
        // The second reply belongs to the health request, so the body of the first was read to its
        // exact end.
        QCOMPARE(exchange.replies(), 2);
        QVERIFY(!exchange.closed);
    }
    // What hid in the body was never served: a request sent after it is in the log, and it is not.
    const QString marker = QStringLiteral("/vazuzizadaz/api/after-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    // The path contains the name of the row, so a marker left by an earlier row on this shared
    // server cannot be mistaken for this one. Spaces would break the request line, hence the
    // dashes.
    QCOMPARE(m_fixture.client().get(marker, {}).status, 404);
    QTRY_VERIFY(m_fixture.server().output().contains(marker));
    QVERIFY(!m_fixture.server().output().contains(QStringLiteral("/smuggled")));
}

void ServerApiTest::repeatedFailuresSlowAnAddressDown()
{
    // A database of its own: the failures of this address must not slow the other tests down.
    const QString database = m_fixture.newDatabase();
    const QString token = ServerProcess::createAccount(QStringLiteral("patient"), database);
    ServerProcess server;
    // Three failures are free, and the first wait lasts 1500 ms.
    QVERIFY(server.start(database, &m_fixture.certificate(),
                         {QStringLiteral("--auth-failure-allowance"), QStringLiteral("3"),
                          QStringLiteral("--auth-failure-delay"), QStringLiteral("1500")}));
    SignedClient client(server.url(), m_fixture.certificate().certificate());
    const SignedClient::Headers good{{ApiProtocol::kHeaderAuthToken, token.toUtf8()}};
    const SignedClient::Headers bad{{ApiProtocol::kHeaderAuthToken, kStrangerToken.toUtf8()}};

    // All four are answered with 401, the fourth included: the wait begins after it.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(client.get(kSetupPath, bad).status, 401);
    // The fourth failure is beyond the allowance: the address waits, whatever it sends.
    const HttpReply slowed = client.get(kSetupPath, good);
    QCOMPARE(slowed.status, 429);
    QCOMPARE(slowed.errorCode(), int(ApiProtocol::kUnexpected));
    // Asks again and again until the wait is over. The refused tries must not prolong it, or the 5
    // seconds would run out.
    QTRY_COMPARE_WITH_TIMEOUT(client.get(kSetupPath, good).status, 200, 5000);
    // The next failure doubles the wait.
    QCOMPARE(client.get(kSetupPath, bad).status, 401);
    // The successful request in between did not clear the count: one more failure is enough for a
    // wait, now of 3000 ms.
    QCOMPARE(client.get(kSetupPath, good).status, 429);
}

void ServerApiTest::genuineDevicesAreServedFromALockedOutAddress()
{
    // Behind a reverse proxy every device and every attacker share one address.
    const QString database = m_fixture.newDatabase();
    const QString token = ServerProcess::createAccount(QStringLiteral("behind-proxy"), database);
    const QString device = QStringLiteral("proxied-device");
    // A delay of ten minutes cannot run out during the test, so whatever is served later is served
    // in spite of the wait. The allowance keeps its default.
    const QStringList options{QStringLiteral("--auth-failure-delay"), QStringLiteral("600000")};
    ServerProcess server;
    QVERIFY(server.start(database, &m_fixture.certificate(), options));
    SignedClient client(server.url(), m_fixture.certificate().certificate());
    QCOMPARE(client.signedPost(kRegisterPath, registration(device), token, device).status, 200);

    const SignedClient::Headers stranger{{ApiProtocol::kHeaderAuthToken, kStrangerToken.toUtf8()}};
    // Within the default allowance these get 401, beyond it 429. Where the change falls is left
    // open; after 20 failures the address has to be waiting.
    for (int i = 0; i < 20; ++i)
        QVERIFY(
            QList<int>({401, 429}).contains(client.signedPost(kSyncPath, kEmptySync, kStrangerToken, device).status));
    QCOMPARE(client.get(kSetupPath, stranger).status, 429);

    // The device's genuine requests are served, by every process.
    QCOMPARE(client.signedPost(kSyncPath, kEmptySync, token, device).status, 200);
    QCOMPARE(client.signedPost(kRegisterPath, registration(device), token, device).status, 200);
    QCOMPARE(client.signedPost(kUploadPath, kEmptyUpload, token, device).status, 200);
    // 409 is the answer of the endpoint itself, so the commit got past the wait.
    QCOMPARE(client.signedPost(kCommitPath, kCommit, token, device).errorCode(),
             int(ApiProtocol::kVaultChangedDuringMove));
    ServerProcess other;
    QVERIFY(other.start(database, &m_fixture.certificate(), options));
    SignedClient otherClient(other.url(), m_fixture.certificate().certificate());
    QCOMPARE(otherClient.signedPost(kSyncPath, kEmptySync, token, device).status, 200);

    // Whoever fails still waits: a stranger, and the right token with a signature not made with it.
    SignedClient::Headers forged =
        SignedClient::signedHeaders(kStrangerToken, device, SignedClient::timestampNow(), kEmptySync);
    // Real token, real device, but a signature made with another token. Knowing the token header
    // is not enough to pass the wait.
    forged[1].second = token.toUtf8();
    const HttpReply reply = client.post(kSyncPath, kEmptySync, forged);
    QCOMPARE(reply.status, 429);
    QCOMPARE(reply.errorCode(), int(ApiProtocol::kUnexpected));
    // The first failing request this process receives, and already 429: the processes share the
    // count of failures through the database.
    QCOMPARE(otherClient.signedPost(kSyncPath, kEmptySync, kStrangerToken, device).status, 429);
    QCOMPARE(client.get(kSetupPath, stranger).status, 429);
}

void ServerApiTest::repliesLostOnTheWayCostTheAddressNothing()
{
    // When a reply is lost the network stack may send the same signed request again; the
    // signature proves the token holder made it, so its refusal is no failed attempt.
    const QString database = m_fixture.newDatabase();
    const QString token = ServerProcess::createAccount(QStringLiteral("lossy-network"), database);
    const QString device = QStringLiteral("lossy-device");
    ServerProcess server;
    QVERIFY(server.start(database, &m_fixture.certificate(),
                         {QStringLiteral("--auth-failure-delay"), QStringLiteral("600000")}));
    SignedClient client(server.url(), m_fixture.certificate().certificate());
    // The database is new, so the device has to be registered before it can send the sync that is
    // repeated below.
    QCOMPARE(client.signedPost(kRegisterPath, registration(device), token, device).status, 200);

    const SignedClient::Headers headers =
        SignedClient::signedHeaders(token, device, SignedClient::timestampNow(), kEmptySync);
    QCOMPARE(client.post(kSyncPath, kEmptySync, headers).status, 200);
    // Each repetition is refused as a used signature, with 400. That answer must not turn into 429
    // on the way.
    for (int i = 0; i < 15; ++i)
        QCOMPARE(client.post(kSyncPath, kEmptySync, headers).status, 400);
    const SignedClient::Headers setup{{ApiProtocol::kHeaderAuthToken, token.toUtf8()}};
    // Setup information is not exempt from a wait, so 200 shows that the address has none.
    QCOMPARE(client.get(kSetupPath, setup).status, 200);
    const SignedClient::Headers stranger{{ApiProtocol::kHeaderAuthToken, kStrangerToken.toUtf8()}};
    // Even a stranger still gets the plain 401, not 429.
    QCOMPARE(client.get(kSetupPath, stranger).status, 401);
}

void ServerApiTest::unknownPathsAndHealth()
{
    SignedClient& client = m_fixture.client();
    HttpReply reply = client.get(QStringLiteral("/vazuzizadaz/api/health"), {});
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, QByteArray(R"({"status":"ok"})"));
    reply = client.get(QStringLiteral("/vazuzizadaz/api/nothing"), {});
    QCOMPARE(reply.status, 404);
    QCOMPARE(reply.errorCode(), int(ApiProtocol::kInvalidRequest));
    // The path exists for POST only; a GET is treated like an unknown path, with 404, even with a
    // valid token.
    reply = client.get(kSyncPath, {{ApiProtocol::kHeaderAuthToken, m_token.toUtf8()}});
    QCOMPARE(reply.status, 404);
}

void ServerApiTest::logLinesNameRequestsButNoSecrets()
{
    // The site gets a value that occurs nowhere else, so that finding it in the log can only mean
    // that the body was written there.
    const QByteArray body = syncWithEntry(
        QString(kEntryFields).replace(QStringLiteral(R"("site":"s")"), QStringLiteral(R"("site":"SECRETSITE")")));
    const QString timestamp = SignedClient::timestampNow();
    const SignedClient::Headers headers = SignedClient::signedHeaders(m_token, m_deviceId, timestamp, body);
    // The server writes a request's line after it has answered: this request's line is whole in the
    // log before anything is looked for there, or missed.
    const QRegularExpression syncLine(QStringLiteral("POST /vazuzizadaz/api/sync 200 [^\n]*\n"));
    // Earlier tests have left sync lines on the shared server, so the test waits for one more than
    // before, not for the first.
    const qsizetype linesBefore = m_fixture.server().output().count(syncLine);
    QCOMPARE(m_fixture.client().post(kSyncPath, body, headers).status, 200);
    QTRY_VERIFY(m_fixture.server().output().count(syncLine) > linesBefore);

    const QString log = m_fixture.server().output();
    QVERIFY(log.contains(QStringLiteral("POST /vazuzizadaz/api/sync 200 ")));
    // The log has the first eight characters of the device id, and the line ends right after them.
    QVERIFY(log.contains(QStringLiteral("device=") + m_deviceId.left(8) + QLatin1Char('\n')));
    QVERIFY(!log.contains(m_deviceId));
    // Looks for the part after the second dot: for a token of the form vz1.a.b that is b. The
    // parts before it are not checked.
    QVERIFY(!log.contains(m_token.section(QLatin1Char('.'), 2)));
    // The signature is the last header of the list.
    QVERIFY(!log.contains(QString::fromLatin1(headers.last().second)));
    QVERIFY(!log.contains(QStringLiteral("SECRETSITE")));
}

void ServerApiTest::administrationCommands()
{
    QString name;
    const QString token = m_fixture.createAccount(&name);
    QCOMPARE(registerDevice(token, QStringLiteral("listed-device")).status, 200);
    QCOMPARE(m_fixture.client().signedPost(kSyncPath, kEmptySync, token, QStringLiteral("listed-device")).status, 200);

    ServerProcess::CommandResult result =
        ServerProcess::command({QStringLiteral("list-devices"), name}, m_fixture.database());
    QCOMPARE(result.exitCode, 0);
    // Columns are separated by tabs; the name and the system are those that registration() sends.
    QVERIFY(result.out.contains(QStringLiteral("listed-device\tDispositivo Principal (Linux)\tLinux\t")));
    QVERIFY(result.out.contains(QStringLiteral("\tactive")));

    result = ServerProcess::command({QStringLiteral("list-accounts")}, m_fixture.database());
    QVERIFY(result.out.contains(name + QStringLiteral("\t1\tyes\t")));

    result = ServerProcess::command({QStringLiteral("rotate-token"), name}, m_fixture.database());
    QCOMPARE(result.exitCode, 0);
    const QString rotated = result.out.trimmed().split(QLatin1Char('\n')).last();
    QVERIFY(rotated != token);
    // The running server refuses the old token at once, without a restart.
    QCOMPARE(m_fixture.client().get(kSetupPath, {{ApiProtocol::kHeaderAuthToken, token.toUtf8()}}).status, 401);
    QCOMPARE(m_fixture.client().get(kSetupPath, {{ApiProtocol::kHeaderAuthToken, rotated.toUtf8()}}).status, 200);

    // Exit codes follow one rule: 1 for a valid command that cannot be carried out (a name already
    // taken, an unknown account or device), 2 for a command line that is wrong in itself (an
    // unknown command, a missing argument).
    QCOMPARE(ServerProcess::command({QStringLiteral("create-account"), name}, m_fixture.database()).exitCode, 1);
    QCOMPARE(ServerProcess::command({QStringLiteral("list-devices"), QStringLiteral("nobody")}, m_fixture.database())
                 .exitCode,
             1);
    QCOMPARE(ServerProcess::command({QStringLiteral("revoke-device"), QStringLiteral("no-such")}, m_fixture.database())
                 .exitCode,
             1);
    QCOMPARE(ServerProcess::command({QStringLiteral("no-such-command")}, m_fixture.database()).exitCode, 2);
    QCOMPARE(ServerProcess::command({QStringLiteral("create-account")}, m_fixture.database()).exitCode, 2);
}

void ServerApiTest::backupIsAReadableCopy()
{
    // The backend's number keeps the files of the two backends apart should they share a folder.
    const QString target = m_fixture.folder() + QStringLiteral("/backup-%1").arg(int(m_fixture.backend()));
    const ServerProcess::CommandResult result =
        ServerProcess::command({QStringLiteral("backup"), target}, m_fixture.database());
    QCOMPARE(result.exitCode, 0);
    // Group and others must have no right to read the copy.
    QCOMPARE(QFile::permissions(target) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    // Read back with the database's own tools, not with this program.
    QProcess reader;
    // The SQLite backup is a database that sqlite3 opens directly; the PostgreSQL one is an
    // archive whose contents pg_restore lists without restoring it.
    if (m_fixture.backend() == ServerFixture::Backend::Sqlite)
        reader.start(QStringLiteral("sqlite3"), {target, QStringLiteral("SELECT name FROM accounts;")});
    else
        reader.start(PostgresInstance::binaryFolder() + QStringLiteral("/pg_restore"),
                     {QStringLiteral("--list"), target});
    // Also fails when the tool cannot be started.
    QVERIFY(reader.waitForFinished(30000));
    QCOMPARE(reader.exitCode(), 0);
    const QString listing = QString::fromUtf8(reader.readAllStandardOutput());
    // SQLite is asked for the rows, so the account's name must be there. The list of an archive
    // names tables, not rows, so for PostgreSQL the table is what can be checked.
    QVERIFY2(listing.contains(m_fixture.backend() == ServerFixture::Backend::Sqlite ? m_account
                                                                                    : QStringLiteral("accounts")),
             qPrintable(listing.left(400)));
    // A backup never overwrites a file.
    QCOMPARE(ServerProcess::command({QStringLiteral("backup"), target}, m_fixture.database()).exitCode, 1);
}

void ServerApiTest::twoProcessesStartTogetherOnAFreshDatabase()
{
    const QString database = m_fixture.newDatabase();
    ServerProcess first;
    ServerProcess second;
    // Both create the schema at the same moment; the migration lock lets one do it.
    first.launch(database, &m_fixture.certificate());
    second.launch(database, &m_fixture.certificate());
    QVERIFY(first.waitUntilListening());
    QVERIFY(second.waitUntilListening());

    const QString token = ServerProcess::createAccount(QStringLiteral("together"), database);
    SignedClient viaFirst(first.url(), m_fixture.certificate().certificate());
    SignedClient viaSecond(second.url(), m_fixture.certificate().certificate());
    QCOMPARE(
        viaFirst.signedPost(kRegisterPath, registration(QStringLiteral("t-1")), token, QStringLiteral("t-1")).status,
        200);
    // The device was registered through the first process, so this also shows that both work on
    // the same data.
    QCOMPARE(viaSecond.signedPost(kSyncPath, kEmptySync, token, QStringLiteral("t-1")).status, 200);
}

void ServerApiTest::plainHttpOnlyOnLoopback()
{
    const QString database = m_fixture.newDatabase();
    QProcess refused;
    // No certificate is given and the address stands for all interfaces, so the server has to
    // refuse. Port 0 lets the system choose a free one.
    refused.start(ServerProcess::executable(), {QStringLiteral("serve"), QStringLiteral("--db"), database,
                                                QStringLiteral("--listen"), QStringLiteral("0.0.0.0:0")});
    QVERIFY(refused.waitForFinished(30000));
    QCOMPARE(refused.exitCode(), 1);
    QVERIFY(refused.readAllStandardError().contains("loopback"));

    ServerProcess plain;
    // No certificate means plain HTTP; the scheme of the address confirms it.
    QVERIFY(plain.start(database, nullptr));
    QCOMPARE(plain.url().scheme(), QStringLiteral("http"));
    SignedClient client(plain.url(), m_fixture.certificate().certificate());
    QCOMPARE(client.get(QStringLiteral("/vazuzizadaz/api/health"), {}).status, 200);
}

void ServerApiTest::logGoesToStandardError()
{
    // Under systemd standard error is the journal; standard output stays for what commands print.
    QProcess server;
    // Started directly, because QProcess keeps standard output and standard error apart by default
    // and this test has to tell them apart.
    server.start(ServerProcess::executable(), {QStringLiteral("serve"), QStringLiteral("--db"), m_fixture.newDatabase(),
                                               QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    QVERIFY(server.waitForStarted(10000));
    // With port 0 the real port is known only once the server has logged its address, which is
    // captured here.
    const QRegularExpression listening(QStringLiteral("listening on (\\S+)"));
    QByteArray log;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The output comes in pieces that can split a line, so they are collected and the
            // whole text is searched each time.
            log += server.readAllStandardError();
            return listening.match(QString::fromUtf8(log)).hasMatch();
        },
        30000));
    SignedClient client(QUrl(listening.match(QString::fromUtf8(log)).captured(1)),
                        m_fixture.certificate().certificate());
    QCOMPARE(client.get(QStringLiteral("/vazuzizadaz/api/health"), {}).status, 200);
    QVERIFY(QTest::qWaitFor(
        [&] {
            log += server.readAllStandardError();
            return log.contains(" GET /vazuzizadaz/api/health 200 ");
        },
        30000));
    // Asks the server to end, and it must do so within ten seconds. Standard output is read after
    // that, so it covers the whole run.
    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.readAllStandardOutput(), QByteArray());
}

void ServerApiTest::healthSaysWhetherTheDatabaseAnswers()
{
    const QString database = m_fixture.newDatabase();
    ServerProcess server;
    QVERIFY(server.start(database, &m_fixture.certificate()));
    SignedClient client(server.url(), m_fixture.certificate().certificate());
    QCOMPARE(client.get(QStringLiteral("/vazuzizadaz/api/health"), {}).status, 200);

    // The database stops answering the server's question (its table gone, as far as the server can
    // tell), with the backend's own client.
    const auto alter = [&](const QString& statement) {
        QProcess tool;
        // Changes the table from outside while the server has the database open, as an
        // administrator could.
        if (m_fixture.backend() == ServerFixture::Backend::Sqlite)
            tool.start(QStringLiteral("sqlite3"), {database, statement});
        else
            tool.start(PostgresInstance::binaryFolder() + QStringLiteral("/psql"),
                       {QStringLiteral("--no-psqlrc"), QStringLiteral("--set=ON_ERROR_STOP=1"), database,
                        QStringLiteral("--command"), statement});
        // False when the tool cannot be started, takes too long or reports an error.
        return tool.waitForFinished(30000) && tool.exitCode() == 0;
    };
    // Renaming keeps the contents, so the change can be undone below.
    QVERIFY(alter(QStringLiteral("ALTER TABLE schema_version RENAME TO schema_version_away")));
    // Said by the connection that knew the statement, then by the fresh one the server opens after
    // a failure, where the statement cannot even be prepared.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HttpReply down = client.get(QStringLiteral("/vazuzizadaz/api/health"), {});
        QCOMPARE(down.status, 503);
        // Nothing but the state: no error text, no name of a table or a database.
        QCOMPARE(down.body, QByteArray(R"({"status":"unavailable"})"));
    }

    QVERIFY(alter(QStringLiteral("ALTER TABLE schema_version_away RENAME TO schema_version")));
    // The same process answers again once the table is back, without a restart.
    QCOMPARE(client.get(QStringLiteral("/vazuzizadaz/api/health"), {}).status, 200);
}
