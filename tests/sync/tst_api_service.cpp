/*
 * Drives ApiService over real TLS against a local HttpsPeer and checks both directions: the exact
 * bytes of the requests, and what the caller gets back for each kind of reply or failure. A test
 * sets the peer's reply, builds a TestContext through contextAdjuster(), sends requests and then
 * reads m_peer.requests. Where one request per service is enough, call() sends it and turns
 * exceptions into a Result that can be compared. The peer and the clock are shared by all slots,
 * so init() has to put the peer back to its defaults first. URL building and the error texts are
 * also checked directly, without a request.
 */
#include "https_peer.h"
#include "test_context.h"

#include "protocol/api_protocol.h"
#include "protocol/errors.h"
#include "sync/api_service.h"
#include "utils/error_translator.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QMessageAuthenticationCode>
#include <QTcpServer>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// The text expected when a refusal carries no error code that can be read, whatever its status or
// content type.
const QString kCommunicationError = QStringLiteral("Error de comunicación con el servidor.");
// Expected both from a whole reply with code 2001 in replies() and from the translator alone in
// errorCodes(), so a change of wording shows up in both.
const QString kTokenMessage =
    QStringLiteral("El token de API es incorrecto o ha sido revocado. Por favor, configúralo de nuevo en los ajustes.");

enum class Endpoint { SetupInfo, Register, Sync };
// Refused stands for an ApiException. FormatError is wider than its name: it is any other
// AppError, so timeouts, failed handshakes and refused connections end there too, not just
// unreadable bodies.
enum class Outcome { Success, Refused, FormatError };

// What one call() produced. The message is filled only on failure, setupInfo only by a successful
// SetupInfo and sync only by a successful Sync; everything else keeps its default, so check the
// outcome before reading the rest.
struct Result
{
    Outcome outcome = Outcome::Success;
    QString message;
    QJsonObject setupInfo;
    SyncResponse sync;
};

// Builds a new ApiService for each call, so two calls never share a service even when they share a
// context. nextServiceResumesTheTlsSession() relies on that, while tests about one service's
// connection create their own ApiService. Exceptions other than AppError and ApiException are not
// caught and fail the test.
Result call(TestContext& tc, Endpoint endpoint, const QString& token = QStringLiteral("tok"))
{
    ApiService api(tc.context());
    Result result;
    try {
        switch (endpoint) {
        case Endpoint::SetupInfo:
            result.setupInfo = ::waitFor(api.getSetupInfo(token));
            break;
        case Endpoint::Register:
            ::waitFor(api.registerDevice(token, {{QStringLiteral("device_id"), QStringLiteral("dev-1")}}));
            break;
        case Endpoint::Sync:
            result.sync = ::waitFor(api.runSync(token, QStringLiteral("dev-1"), OrderedJson::object()));
            break;
        }
    } catch (const ApiException& e) {
        result.outcome = Outcome::Refused;
        result.message = e.message();
    } catch (const AppError& e) {
        // Reached only by errors that the ApiException handler above did not take, which is what
        // keeps the two failure outcomes apart.
        result.outcome = Outcome::FormatError;
        result.message = e.message();
    }
    return result;
}

// Writes each UTF-16 code unit low byte first and without a byte order mark, so the reader has
// only the declared charset to go by. For example é, U+00E9, becomes the bytes E9 00.
QByteArray utf16le(const QString& text)
{
    QByteArray bytes;
    for (const QChar c : text)
        bytes.append(char(c.unicode() & 0xff)).append(char(c.unicode() >> 8));
    return bytes;
}

// Works out the signature independently of the service: HMAC-SHA256 keyed with the token's bytes,
// over the timestamp, a colon and the body, then written as Base64.
QByteArray expectedSignature(const QByteArray& token, const QByteArray& timestamp, const QByteArray& body)
{
    return QMessageAuthenticationCode::hash(timestamp + ':' + body, token, QCryptographicHash::Sha256).toBase64();
}

} // namespace

// Qt Test runs the private slots, and a slot whose name ends in _data supplies the rows for the
// slot of the same name without that ending.
class ApiServiceTest : public QObject
{
    Q_OBJECT

private:
    // One peer serves the whole run, so its certificate is not made again for every row. Its
    // address and authority stay the same, and whatever a test changes on it lasts until init()
    // resets it.
    HttpsPeer m_peer;
    // Supplies the time that goes into request timestamps. init() does not reset it, so a test
    // that depends on the time must set microseconds itself.
    ManualClock m_clock;

private Q_SLOTS:
    // Qt Test calls this before each test slot and again before each data row. Without it
    // requests.first() could be an earlier row's request, a leftover handler would take precedence
    // over reply, and extra headers such as Location would leak into later replies.
    void init()
    {
        m_peer.requests.clear();
        m_peer.handler = nullptr;
        m_peer.reply = {};
        m_peer.keepAlive = false;
        m_peer.handshakes.clear();
    }

    // Pairs a clock value in microseconds with the timestamp text it must produce. Whole
    // milliseconds give three decimals, so 1714552200250000 ends in .250Z; a remainder gives six,
    // so 1714552200250731 ends in .250731Z.
    void signedRequestBytes_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("timestamp");
        QTest::addColumn<QString>("site");

        QTest::newRow("ascii") << QStringLiteral("token-123") << qint64(1714552200250000)
                               << QStringLiteral("2024-05-01T08:30:00.250Z") << QStringLiteral("site");
        // Takes characters of two and four UTF-8 bytes through the token and the body, together
        // with a quote and a line break that JSON has to escape.
        QTest::newRow("non-ascii, microseconds")
            << QStringLiteral("tóken ") << qint64(1714552200250731) << QStringLiteral("2024-05-01T08:30:00.250731Z")
            << QStringLiteral("señal \"ñ\" 🔑\n");
        QTest::newRow("empty token") << QString() << qint64(1714552200000000)
                                     << QStringLiteral("2024-05-01T08:30:00.000Z") << QString();
    }

    // Compares a sync request byte for byte. The signature covers the body's bytes, so key order,
    // spacing and escaping are all part of what is checked.
    void signedRequestBytes()
    {
        QFETCH(QString, token);
        QFETCH(qint64, micros);
        QFETCH(QString, timestamp);
        QFETCH(QString, site);
        m_clock.microseconds = micros;
        m_peer.reply.body = R"({"new_sync_timestamp":"t"})";
        // The first argument scales the service's time limits; 1.0 leaves them at full length, and
        // the timeout tests below pass small fractions.
        TestContext tc(1.0, m_peer.contextAdjuster(&m_clock));

        // The order of insertion must survive into the body. A QJsonObject would sort its keys and
        // put category_changes ahead of last_sync_timestamp, and the comparison below would fail.
        OrderedJson change = OrderedJson::object();
        change.insert(QStringLiteral("uuid"), "u-1");
        change.insert(QStringLiteral("site"), site);
        change.insert(QStringLiteral("is_deleted"), false);
        change.insert(QStringLiteral("category_uuid"), nullptr);
        OrderedJson payload = OrderedJson::object();
        payload.insert(QStringLiteral("last_sync_timestamp"), "1970-01-01T00:00:00.000Z");
        payload.insert(QStringLiteral("password_changes"), OrderedJson(OrderedJson::Array{change}));
        payload.insert(QStringLiteral("category_changes"), OrderedJson::array());
        ApiService api(tc.context());
        ::waitFor(api.runSync(token, QStringLiteral("dev/1+="), payload));

        QCOMPARE(m_peer.requests.size(), 1);
        const HttpsPeer::Request& request = m_peer.requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/vazuzizadaz/api/sync"));
        QString escapedSite = site;
        escapedSite.replace(u'"', QStringLiteral("\\\"")).replace(u'\n', QStringLiteral("\\n"));
        // The body is compact, with no spaces between tokens, and ends with protocol_version,
        // which the payload above does not contain: the service appends it after the caller's
        // keys.
        const QByteArray expectedBody = (QStringLiteral(R"({"last_sync_timestamp":"1970-01-01T00:00:00.000Z",)"
                                                        R"("password_changes":[{"uuid":"u-1","site":")") +
                                         escapedSite +
                                         QStringLiteral(R"(","is_deleted":false,"category_uuid":null}],)"
                                                        R"("category_changes":[],"protocol_version":2})"))
                                            .toUtf8();
        QCOMPARE(request.body, expectedBody);

        // Our headers go out with lower-case names, in this order, whatever the HTTP layer adds.
        const QList<QByteArray> ours{"content-type", "auth-token", "device-id", "x-request-timestamp",
                                     "x-request-signature"};
        // Collects our headers in order of arrival and passes over those the HTTP layer adds. A
        // header that is missing, sent twice or out of place makes the list differ from the
        // expected one.
        QList<QByteArray> seen;
        for (const QByteArray& name : request.headerNames()) {
            if (ours.contains(name.toLower())) {
                QCOMPARE(name, name.toLower());
                seen.append(name);
            }
        }
        QCOMPARE(seen, ours);
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        QCOMPARE(request.header("auth-token"), token.toUtf8());
        // The slash, plus and equals signs must arrive as they are, since a header value is not
        // percent-encoded the way a URL is.
        QCOMPARE(request.header("device-id"), QByteArray("dev/1+="));
        QCOMPARE(request.header("x-request-timestamp"), timestamp.toUtf8());
        const QByteArray signature = request.header("x-request-signature");
        // An HMAC-SHA256 is 32 bytes, which Base64 writes as 44 characters including one equals
        // sign of padding.
        QCOMPARE(signature.size(), 44);
        // Recomputed from the timestamp and body that arrived, so this fails if the service signs
        // anything other than the bytes it sends.
        QCOMPARE(signature, expectedSignature(token.toUtf8(), request.header("x-request-timestamp"), request.body));
    }

    // Sends the same registration at two times one millisecond apart, .250 and .251. The bodies
    // are equal, so only the timestamp can account for the different signatures.
    void signatureDependsOnTime()
    {
        TestContext tc(1.0, m_peer.contextAdjuster(&m_clock));
        for (const qint64 micros : {qint64(1714552200250000), qint64(1714552200251000)}) {
            m_clock.microseconds = micros;
            QCOMPARE(call(tc, Endpoint::Register).outcome, Outcome::Success);
        }
        QCOMPARE(m_peer.requests.size(), 2);
        QCOMPARE(m_peer.requests[0].body, m_peer.requests[1].body);
        QVERIFY(m_peer.requests[0].header("x-request-signature") != m_peer.requests[1].header("x-request-signature"));
    }

    // The keys are deliberately out of alphabetical order, so sorting them anywhere on the way
    // would show. The 204 reply with neither body nor Content-Type must also count as success, or
    // waitFor would throw.
    void registrationBodyKeepsPayloadOrder()
    {
        TestContext tc(1.0, m_peer.contextAdjuster(&m_clock));
        m_peer.reply.status = 204;
        m_peer.reply.contentType.clear();
        m_peer.reply.body.clear();
        ApiService api(tc.context());
        ::waitFor(api.registerDevice(QStringLiteral("tok"), {{QStringLiteral("zeta"), QStringLiteral("1")},
                                                             {QStringLiteral("device_id"), QStringLiteral("d-9")},
                                                             {QStringLiteral("alfa"), QStringLiteral("ü")}}));
        const HttpsPeer::Request& request = m_peer.requests.first();
        QCOMPARE(request.target, QByteArray("/vazuzizadaz/api/device/register"));
        QCOMPARE(request.body,
                 QStringLiteral(R"({"zeta":"1","device_id":"d-9","alfa":"ü","protocol_version":2})").toUtf8());
        // registerDevice() is given no separate device id: the header's value comes from the
        // payload's device_id entry, wherever it stands in the list.
        QCOMPARE(request.header("device-id"), QByteArray("d-9"));
    }

    // Setup info is a plain GET that carries the token but no device id, timestamp, signature or
    // body.
    void setupInfoIsUnsigned()
    {
        TestContext tc(1.0, m_peer.contextAdjuster(&m_clock));
        m_peer.reply.body = R"({"master_key_salt":"c2FsdA==","verification_hash":"aGFzaA=="})";
        const Result result = call(tc, Endpoint::SetupInfo, QStringLiteral("tok "));
        QCOMPARE(result.outcome, Outcome::Success);
        QCOMPARE(result.setupInfo.value(QStringLiteral("master_key_salt")).toString(), QStringLiteral("c2FsdA=="));
        const HttpsPeer::Request& request = m_peer.requests.first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/vazuzizadaz/api/setup-info"));
        // Checks only that the header is there; how a token is encoded into it is covered by
        // signedRequestBytes().
        QVERIFY(request.headerNames().contains("auth-token"));
        for (const char* absent : {"content-type", "device-id", "x-request-timestamp", "x-request-signature"})
            QVERIFY2(request.header(absent).isEmpty(), absent);
        QVERIFY(request.body.isEmpty());
    }

    // A table of replies and what the caller must make of each: successes by status, refusals,
    // malformed sync and setup bodies, and finally character sets. Rows that expect a format error
    // leave the message empty because replies() does not compare it.
    void replies_data()
    {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("message"); // refusal message, or the sync reply's timestamp

        // The enums travel through the table as int columns, and replies() casts the endpoint back
        // before using it.
        const int reg = int(Endpoint::Register);
        const int sync = int(Endpoint::Sync);
        const int setup = int(Endpoint::SetupInfo);
        const int ok = int(Outcome::Success);
        const int refused = int(Outcome::Refused);
        const int format = int(Outcome::FormatError);
        const QByteArray json = "application/json";
        const QString wipe = QStringLiteral("REMOTE_WIPE_REQUESTED");

        // For a registration any of these 2xx statuses is enough. The body is not examined, so
        // even HTML under 299 succeeds.
        QTest::newRow("200 register") << reg << 200 << json << QByteArray("{}") << ok << QString();
        QTest::newRow("204 register, no body") << reg << 204 << QByteArray() << QByteArray() << ok << QString();
        QTest::newRow("299 register, HTML body")
            << reg << 299 << QByteArray("text/html") << QByteArray("<p>") << ok << QString();
        // A refusal in plain text is recognised by status and wording together. A trailing line
        // break is tolerated, but other capitals, or the same words under 400, give the general
        // communication error.
        QTest::newRow("403 revoked") << sync << 403 << QByteArray("text/plain") << QByteArray("Device has been revoked")
                                     << refused << wipe;
        QTest::newRow("403 revoked, line break")
            << sync << 403 << QByteArray("text/plain") << QByteArray("Device has been revoked\r\n") << refused << wipe;
        QTest::newRow("403 revoked, other case")
            << sync << 403 << QByteArray("text/plain") << QByteArray("device has been REVOKED") << refused
            << kCommunicationError;
        QTest::newRow("400 revoked words") << sync << 400 << QByteArray("text/plain")
                                           << QByteArray("Device has been revoked") << refused << kCommunicationError;
        QTest::newRow("401 code 2001") << reg << 401 << json << QByteArray(R"({"error":{"code":2001}})") << refused
                                       << kTokenMessage;
        // A code in the JSON leads to the same wipe marker as the plain-text 403 above, here with
        // status 400: the code decides, not the status.
        QTest::newRow("400 code 3002") << sync << 400 << json << QByteArray(R"({"error":{"code":3002,"message":"x"}})")
                                       << refused << wipe;
        // Asks the translator for the expected text, so this row only checks that the code reaches
        // it; errorCodes() checks the wording.
        QTest::newRow("409 code 5001") << reg << 409 << json << QByteArray(R"({"error":{"code":5001}})") << refused
                                       << translateApiErrorCode(5001);
        // A readable code without a text of its own is still reported by its number.
        QTest::newRow("400 code 1002") << reg << 400 << json << QByteArray(R"({"error":{"code":1002}})") << refused
                                       << QStringLiteral(
                                              "Ha ocurrido un error de comunicación desconocido (Código: 1002).");
        // A missing or null code counts as 0 and goes through the translator. A code of the wrong
        // kind, such as text or a fraction in the rows below, is not converted: it gives the
        // general communication error, so "2001" does not produce the token message.
        QTest::newRow("error without code")
            << reg << 400 << json << QByteArray(R"({"error":{"message":"m"}})") << refused
            << QStringLiteral("Ha ocurrido un error de comunicación desconocido (Código: 0).");
        QTest::newRow("null code") << reg << 400 << json << QByteArray(R"({"error":{"code":null}})") << refused
                                   << QStringLiteral("Ha ocurrido un error de comunicación desconocido (Código: 0).");
        QTest::newRow("code as text") << reg << 401 << json << QByteArray(R"({"error":{"code":"2001"}})") << refused
                                      << kCommunicationError;
        QTest::newRow("code as fraction")
            << reg << 401 << json << QByteArray(R"({"error":{"code":2001.5}})") << refused << kCommunicationError;
        QTest::newRow("error not an object")
            << reg << 400 << json << QByteArray(R"({"error":"bad"})") << refused << kCommunicationError;
        QTest::newRow("no error key") << reg << 400 << json << QByteArray(R"({"code":2001})") << refused
                                      << kCommunicationError;
        QTest::newRow("JSON list") << reg << 400 << json << QByteArray("[1]") << refused << kCommunicationError;
        QTest::newRow("HTML on 500") << sync << 500 << QByteArray("text/html")
                                     << QByteArray("<html><body>Internal Server Error</body></html>") << refused
                                     << kCommunicationError;
        // replies() adds a Location that points back at the peer, so following it would show up as
        // a second request.
        QTest::newRow("redirect is not followed")
            << reg << 302 << QByteArray() << QByteArray() << refused << kCommunicationError;

        // Missing and null fields are both read as empty: no timestamp and no changes.
        QTest::newRow("sync: empty object") << sync << 200 << json << QByteArray("{}") << ok << QString();
        QTest::newRow("sync: nulls")
            << sync << 200 << json
            << QByteArray(R"({"new_sync_timestamp":null,"password_changes":null,"category_changes":null})") << ok
            << QString();
        // A field of the wrong type is an error even under status 200, unlike a null one. For the
        // change lists the check reaches the elements, so [1] is rejected as well.
        QTest::newRow("sync: timestamp not text")
            << sync << 200 << json << QByteArray(R"({"new_sync_timestamp":5})") << format << QString();
        QTest::newRow("sync: changes not a list")
            << sync << 200 << json << QByteArray(R"({"password_changes":{}})") << format << QString();
        QTest::newRow("sync: category change not an object")
            << sync << 200 << json << QByteArray(R"({"category_changes":[1]})") << format << QString();
        QTest::newRow("sync: list body") << sync << 200 << json << QByteArray("[]") << format << QString();
        QTest::newRow("sync: empty body") << sync << 200 << json << QByteArray() << format << QString();
        QTest::newRow("setup: not JSON") << setup << 200 << json << QByteArray("ok") << format << QString();

        // The body is read with the declared character set; JSON without one is UTF-8, anything
        // else without one (or with one nobody knows) is ISO-8859-1.
        const QByteArray utf8Body = QStringLiteral(R"({"new_sync_timestamp":"é"})").toUtf8();
        // Here é is the single byte E9. In the UTF-8 body it is C3 A9, which ISO-8859-1 reads as
        // the two characters Ã©; that is how the rows below show which decoding was used.
        const QByteArray latin1Body = QStringLiteral(R"({"new_sync_timestamp":"é"})").toLatin1();
        QTest::newRow("charset: JSON, none") << sync << 200 << json << utf8Body << ok << QStringLiteral("é");
        QTest::newRow("charset: JSON, utf-8")
            << sync << 200 << QByteArray("application/json; charset=utf-8") << utf8Body << ok << QStringLiteral("é");
        // The media type and the parameter name are matched without regard to case, and the quotes
        // around the value are removed.
        QTest::newRow("charset: JSON, latin1 quoted")
            << sync << 200 << QByteArray("Application/JSON;Charset=\"ISO-8859-1\"") << latin1Body << ok
            << QStringLiteral("é");
        QTest::newRow("charset: text, none")
            << sync << 200 << QByteArray("text/plain") << utf8Body << ok << QStringLiteral("Ã©");
        QTest::newRow("charset: no content type")
            << sync << 200 << QByteArray() << utf8Body << ok << QStringLiteral("Ã©");
        QTest::newRow("charset: unknown")
            << sync << 200 << QByteArray("application/json; charset=x-nada") << utf8Body << ok << QStringLiteral("Ã©");
        QTest::newRow("charset: utf-16") << sync << 200 << QByteArray("application/json; charset=utf-16le")
                                         << utf16le(QStringLiteral(R"({"new_sync_timestamp":"é"})")) << ok
                                         << QStringLiteral("é");
    }

    // Runs one reply through call(). The peer must have seen exactly one request whatever the
    // outcome, which rules out both followed redirects and silent retries.
    void replies()
    {
        QFETCH(int, endpoint);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, outcome);
        QFETCH(QString, message);
        m_peer.reply.status = status;
        m_peer.reply.contentType = contentType;
        m_peer.reply.body = body;
        if (status == 302)
            m_peer.reply.extraHeaders = {{"Location", m_peer.baseUrl().toEncoded() + "/elsewhere"}};
        TestContext tc(1.0, m_peer.contextAdjuster(&m_clock));

        const Result result = call(tc, Endpoint(endpoint));
        QCOMPARE(int(result.outcome), outcome);
        QCOMPARE(m_peer.requests.size(), 1);
        if (outcome == int(Outcome::Refused))
            QCOMPARE(result.message, message);
        // The message column holds the expected timestamp for these rows. None of them carries any
        // changes, so both lists must be empty; syncReplyCarriesChanges() covers filled ones.
        if (outcome == int(Outcome::Success) && endpoint == int(Endpoint::Sync)) {
            QCOMPARE(result.sync.newSyncTimestamp, message);
            QVERIFY(result.sync.passwordChanges.isEmpty());
            QVERIFY(result.sync.categoryChanges.isEmpty());
        }
    }

    // Each list must land in its own field, which the differing sizes, one and two, make visible.
    // The timestamp keeps its microseconds as text, and the unknown key "other" does no harm.
    void syncReplyCarriesChanges()
    {
        TestContext tc(1.0, m_peer.contextAdjuster(&m_clock));
        m_peer.reply.body = R"({"new_sync_timestamp":"2024-05-01T08:30:00.250731Z","password_changes":[{"uuid":"p"}],)"
                            R"("category_changes":[{"uuid":"c1"},{"uuid":"c2"}],"other":1})";
        const SyncResponse response = call(tc, Endpoint::Sync).sync;
        QCOMPARE(response.newSyncTimestamp, QStringLiteral("2024-05-01T08:30:00.250731Z"));
        QCOMPARE(response.passwordChanges.size(), 1);
        QCOMPARE(response.passwordChanges.at(0).toObject().value(QStringLiteral("uuid")).toString(),
                 QStringLiteral("p"));
        QCOMPARE(response.categoryChanges.size(), 2);
    }

    void requestsOfOneServiceShareAConnection_data()
    {
        QTest::addColumn<bool>("keptOpen");
        QTest::addColumn<int>("connections");
        QTest::newRow("kept open by the server") << true << 1;
        // Each reply ends its connection: the next request opens another and still goes out.
        QTest::newRow("closed by the server") << false << 3;
    }

    void requestsOfOneServiceShareAConnection()
    {
        QFETCH(bool, keptOpen);
        QFETCH(int, connections);
        m_peer.keepAlive = keptOpen;
        // The three requests need different replies within one slot, so the peer chooses by
        // target: setup info gets its two fields, the others the default empty object.
        m_peer.handler = [](const HttpsPeer::Request& request) {
            HttpsPeer::Reply reply;
            if (request.target.endsWith("/setup-info"))
                reply.body = R"({"master_key_salt":"c2FsdA==","verification_hash":"aGFzaA=="})";
            return reply;
        };
        TestContext tc(1.0, m_peer.contextAdjuster(&m_clock));
        // One service for all three requests; going through call() would create a new one each
        // time and defeat the test.
        ApiService api(tc.context());
        ::waitFor(api.getSetupInfo(QStringLiteral("tok")));
        ::waitFor(api.registerDevice(QStringLiteral("tok"), {{QStringLiteral("device_id"), QStringLiteral("dev-1")}}));
        ::waitFor(api.runSync(QStringLiteral("tok"), QStringLiteral("dev-1"), OrderedJson::object()));
        QCOMPARE(m_peer.requests.size(), 3);
        // The peer adds one entry per finished handshake, so the size of this list is the number
        // of connections opened.
        QCOMPARE(m_peer.handshakes.size(), connections);
    }

    // Both cookies would apply to the later requests: the connection is HTTPS, and /vazuzizadaz is
    // a prefix of the registration path. Their absence therefore means that cookies are not kept,
    // whether within one service or by the next.
    void cookiesAreNotSentBack()
    {
        m_peer.keepAlive = true;
        m_peer.reply.extraHeaders = {{"Set-Cookie", "session=abc123; Path=/; Secure"},
                                     {"Set-Cookie", "vault=1; Path=/vazuzizadaz; Max-Age=3600"}};
        TestContext tc(1.0, m_peer.contextAdjuster(&m_clock));
        ApiService api(tc.context());
        for (int i = 0; i < 2; ++i)
            ::waitFor(api.registerDevice(QStringLiteral("tok"), {{QStringLiteral("device_id"), QStringLiteral("d")}}));
        // Nor by the next service.
        QCOMPARE(call(tc, Endpoint::Register).outcome, Outcome::Success);
        QCOMPARE(m_peer.requests.size(), 3);
        for (const HttpsPeer::Request& request : std::as_const(m_peer.requests))
            QVERIFY(request.header("cookie").isEmpty());
    }

    // Three services in turn use one context. The first has to make a full handshake and the other
    // two resume its session, so the session must outlive the service that obtained it.
    void nextServiceResumesTheTlsSession()
    {
        // A peer of its own, which no earlier service has been to.
        HttpsPeer peer;
        TestContext tc(1.0, peer.contextAdjuster(&m_clock));
        for (int service = 0; service < 3; ++service)
            QCOMPARE(call(tc, Endpoint::Register).outcome, Outcome::Success);
        QCOMPARE(peer.handshakes, (QList<bool>{false, true, true}));

        // Under another trusted authority the session is not offered: the certificate is checked again.
        TestContext untrusting(1.0, [&](AppContext::Services& services) {
            // The peer's own settings go in first and the certificate path is replaced afterwards;
            // in the other order the adjuster would put back the authority that matches.
            peer.contextAdjuster (&m_clock)(services);
            services.apiCaCertificatePath = m_peer.caCertificatePath();
        });
        // A resumed handshake would not present the certificate again and could succeed despite
        // the wrong authority. The failure, with the request count still at three, shows that a
        // full handshake took place and was rejected.
        QCOMPARE(call(untrusting, Endpoint::Register).outcome, Outcome::FormatError);
        QCOMPARE(peer.requests.size(), 3);
    }

    // Joining leaves exactly one slash between base and path, whether or not the base ends in one.
    // The base's query is kept unless the path brings its own, which then replaces it entirely:
    // tenant=7 gives way to full=1&x=%20.
    void urls_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");

        QTest::newRow("host only") << QStringLiteral("https://api.example.com")
                                   << QStringLiteral("/vazuzizadaz/api/sync")
                                   << QStringLiteral("https://api.example.com/vazuzizadaz/api/sync");
        QTest::newRow("host with slash") << QStringLiteral("https://api.example.com/")
                                         << QStringLiteral("/vazuzizadaz/api/sync")
                                         << QStringLiteral("https://api.example.com/vazuzizadaz/api/sync");
        QTest::newRow("prefix") << QStringLiteral("https://example.com:8443/cloud")
                                << QStringLiteral("/vazuzizadaz/api/sync")
                                << QStringLiteral("https://example.com:8443/cloud/vazuzizadaz/api/sync");
        QTest::newRow("prefix with slash")
            << QStringLiteral("https://example.com/a/b/") << QStringLiteral("/vazuzizadaz/api/setup-info")
            << QStringLiteral("https://example.com/a/b/vazuzizadaz/api/setup-info");
        QTest::newRow("base query stays")
            << QStringLiteral("https://example.com/p?tenant=7") << QStringLiteral("/vazuzizadaz/api/sync")
            << QStringLiteral("https://example.com/p/vazuzizadaz/api/sync?tenant=7");
        QTest::newRow("path query wins") << QStringLiteral("https://example.com/p?tenant=7")
                                         << QStringLiteral("/vazuzizadaz/api/sync?full=1&x=%20")
                                         << QStringLiteral("https://example.com/p/vazuzizadaz/api/sync?full=1&x=%20");
        QTest::newRow("path query, base without") << QStringLiteral("https://example.com") << QStringLiteral("/x?y=1")
                                                  << QStringLiteral("https://example.com/x?y=1");
        QTest::newRow("escaped segment") << QStringLiteral("https://example.com/mi%20nube")
                                         << QStringLiteral("/vazuzizadaz/api/sync")
                                         << QStringLiteral("https://example.com/mi%20nube/vazuzizadaz/api/sync");
    }

    void urls()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // Compared fully encoded, since the default form of toString() would show %20 as a space
        // and hide a change in the escaping.
        QCOMPARE(ApiService::buildUrl(QUrl(base), path).toString(QUrl::FullyEncoded), expected);
    }

    // Checks the joining rule on a real request. The adjuster runs first because it supplies the
    // host and port; only the path and query are then changed on that address.
    void basePathPrefixAndQueryReachTheServer()
    {
        TestContext tc(1.0, [&](AppContext::Services& services) {
            m_peer.contextAdjuster (&m_clock)(services);
            services.apiBaseUrl.setPath(QStringLiteral("/nube"));
            services.apiBaseUrl.setQuery(QStringLiteral("tenant=7"));
        });
        QCOMPARE(call(tc, Endpoint::Register).outcome, Outcome::Success);
        QCOMPARE(m_peer.requests.first().target, QByteArray("/nube/vazuzizadaz/api/device/register?tenant=7"));
    }

    // Each row breaks the connection at a different point: no listener, a certificate from an
    // authority that is not trusted, and an authority file that does not exist.
    void transportFailures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("connection refused") << QStringLiteral("refused");
        QTest::newRow("untrusted certificate") << QStringLiteral("untrusted");
        QTest::newRow("unreadable CA file") << QStringLiteral("no-ca-file");
    }

    // The refused case counts on nothing listening on port 1 of the local machine. With the path
    // cleared, the peer's throwaway authority is unknown to the client. A path that cannot be read
    // must fail the request rather than be ignored.
    void transportFailures()
    {
        QFETCH(QString, failure);
        TestContext tc(1.0, [&](AppContext::Services& services) {
            m_peer.contextAdjuster (&m_clock)(services);
            if (failure == QLatin1String("refused"))
                services.apiBaseUrl = QUrl(QStringLiteral("https://127.0.0.1:1"));
            else if (failure == QLatin1String("untrusted"))
                services.apiCaCertificatePath.clear();
            else
                services.apiCaCertificatePath += QStringLiteral(".missing");
        });
        const Result result = call(tc, Endpoint::Register);
        // Not an ApiException: the HTTP layer's own error reaches the caller.
        QCOMPARE(result.outcome, Outcome::FormatError);
        QVERIFY(!result.message.isEmpty());
        // Even where the peer was reachable, no request arrived, so the token was not sent before
        // the certificate check failed.
        QVERIFY(m_peer.requests.isEmpty());
    }

    void addressWithoutHttpsIsRefusedBeforeConnecting_data()
    {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<QString>("scheme");
        QTest::newRow("http, setup info") << int(Endpoint::SetupInfo) << QStringLiteral("http");
        QTest::newRow("http, register") << int(Endpoint::Register) << QStringLiteral("http");
        QTest::newRow("http, sync") << int(Endpoint::Sync) << QStringLiteral("http");
        QTest::newRow("HTTP in capitals") << int(Endpoint::Sync) << QStringLiteral("HTTP");
        QTest::newRow("another scheme") << int(Endpoint::Register) << QStringLiteral("ftp");
    }

    // The address is turned down with an ApiException of its own, for every endpoint and before a
    // socket is opened, unlike the transport failures above.
    void addressWithoutHttpsIsRefusedBeforeConnecting()
    {
        QFETCH(int, endpoint);
        QFETCH(QString, scheme);
        if (ApiService::acceptsPlainHttp())
            QSKIP("this build was configured to accept a plain-http address");
        // A plain server that would hear the token if anything were sent.
        QTcpServer listener;
        // The system picks the port, so the listener has to be listening before its number goes
        // into the base address below.
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        // Should a request go out anyway, the silent listener ends it after 600 ms instead of 60 s.
        TestContext tc(0.01, [&](AppContext::Services& services) {
            m_peer.contextAdjuster (&m_clock)(services);
            services.apiBaseUrl = QUrl(scheme + QStringLiteral("://127.0.0.1:%1").arg(listener.serverPort()));
        });
        const Result result = call(tc, Endpoint(endpoint));
        QCOMPARE(result.outcome, Outcome::Refused);
        QCOMPARE(result.message, QStringLiteral("La dirección del servicio en la nube debe empezar por https://."));
        // Zero means look without waiting. The check after it also covers a connection that the
        // event loop had already accepted while call() was running.
        QVERIFY(!listener.waitForNewConnection(0));
        QVERIFY(!listener.hasPendingConnections());
    }

    void silentServerFailsAfterTheLimit_data()
    {
        QTest::addColumn<int>("silence");
        QTest::newRow("no answer at all") << int(HttpsPeer::Reply::Silence::Entirely);
        QTest::newRow("headers, then nothing") << int(HttpsPeer::Reply::Silence::AfterHeaders);
    }

    // The limit has to cover the whole reply: a server that sends its headers and then stalls must
    // fail just like one that never answers.
    void silentServerFailsAfterTheLimit()
    {
        QFETCH(int, silence);
        m_peer.reply.silence = HttpsPeer::Reply::Silence(silence);
        m_peer.reply.body = R"({"new_sync_timestamp":"t"})";
        // 60 s shrunk to 300 ms.
        TestContext tc(0.005, m_peer.contextAdjuster(&m_clock));
        QElapsedTimer timer;
        timer.start();
        const Result result = call(tc, Endpoint::Sync);
        QCOMPARE(result.outcome, Outcome::FormatError);
        // The text names the nominal 60 seconds even though the scaled wait here is only 300 ms.
        QCOMPARE(result.message, QStringLiteral("El servidor no respondió en 60 segundos."));
        // The lower bound allows 50 ms of timer slack and shows that the service really waited.
        // The upper one, far below 60 s, shows that the scale was applied, with room for a slow
        // machine.
        QVERIFY(timer.elapsed() >= 250);
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    }

    // A carriage return and line feed would end the auth-token line and turn the rest of the token
    // into a header of its own. The call must fail with nothing sent, not even a cleaned-up token.
    void lineBreakInTokenIsNotSent()
    {
        TestContext tc(1.0, m_peer.contextAdjuster(&m_clock));
        const Result result = call(tc, Endpoint::Register, QStringLiteral("tok\r\nx-evil: 1"));
        QCOMPARE(result.outcome, Outcome::FormatError);
        QVERIFY(m_peer.requests.isEmpty());
    }

    void errorCodes_data()
    {
        QTest::addColumn<qint64>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("1001") << qint64(1001)
                              << QStringLiteral("La petición enviada no es válida. Por favor, intenta de nuevo.");
        QTest::newRow("2001") << qint64(2001) << kTokenMessage;
        QTest::newRow("3002") << qint64(3002) << QStringLiteral("REMOTE_WIPE_REQUESTED");
        // A device of this version told by a later server that it must update to write.
        QTest::newRow("4004") << qint64(4004) << QStringLiteral("Actualiza el programa para sincronizar.");
        QTest::newRow("5001") << qint64(5001)
                              << QStringLiteral("Conflicto de bóveda. Los datos de tu bóveda local no coinciden con "
                                                "los de la nube. Considera usar la opción \"Restaurar\" si este es un "
                                                "nuevo dispositivo.");
        QTest::newRow("5002") << qint64(5002)
                              << QStringLiteral(
                                     "Este dispositivo ya está vinculado a otra cuenta y no puede ser registrado.");
        QTest::newRow("9999") << qint64(9999)
                              << QStringLiteral(
                                     "Ha ocurrido un error inesperado en el servidor. Por favor, inténtalo más tarde.");
        // Mostly codes next to the known ones, such as 1000, 2002 and 9998, so that matching by
        // range would be noticed. 99999999999 does not fit in 32 bits and must still appear whole
        // in the message.
        for (const qint64 other : {qint64(0), qint64(1000), qint64(2002), qint64(3003), qint64(9998), qint64(10000),
                                   qint64(-5), qint64(99999999999)}) {
            QTest::newRow(qPrintable(QString::number(other)))
                << other << QStringLiteral("Ha ocurrido un error de comunicación desconocido (Código: %1).").arg(other);
        }
    }

    // Calls the translator directly, so the exact wording is fixed here without a server taking
    // part.
    void errorCodes()
    {
        QFETCH(qint64, code);
        QFETCH(QString, message);
        QCOMPARE(translateApiErrorCode(code), message);
    }
};

// Sockets and timers need an event loop but no display, so the main function without a GUI is
// enough. The test class is defined in a .cpp file, which is why its moc output has to be included
// after it.
QTEST_GUILESS_MAIN(ApiServiceTest)
#include "tst_api_service.moc"
