// The real server process under connections and bodies that mean it harm: many silent
// connections, many from one address, and large bodies sent without credentials or all at once.

#include "protocol/api_protocol.h"
#include "raw_connection.h"
#include "server_process.h"
#include "signed_client.h"
#include "test_certificate.h"
#include "tls_probe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

const QString kSyncPath = QString::fromLatin1(ApiProtocol::kSyncPath);
const QString kRegisterPath = QString::fromLatin1(ApiProtocol::kRegisterDevicePath);
const QByteArray kEmptySync =
    R"({"last_sync_timestamp":"1970-01-01T00:00:00.000Z","password_changes":[],"category_changes":[]})";
const QByteArray kRegistration =
    R"({"device_id":"device-conn-0001","master_key_salt":"MDEyMzQ1Njc4OWFiY2RlZg==",)"
    R"("verification_hash":"eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg=","device_name":"Equipo","device_os":"Linux"})";
const QString kDeviceId = QStringLiteral("device-conn-0001");
constexpr qint64 kMiB = 1024 * 1024;

QHostAddress loopback(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

// A request head for a body of `length` bytes, with the headers given ("name: value" lines).
QByteArray postHead(const QString& path, qint64 length, const QByteArray& headers)
{
    return "POST " + path.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + QByteArray::number(length) + (headers.isEmpty() ? QByteArray() : "\r\n" + headers);
}

double peakMemoryMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression hwm(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
    const auto match = hwm.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : -1;
}

} // namespace

class ServerConnectionsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void silentConnectionsDoNotDelayADevice();
    void connectionsPerAddressAreCapped_data();
    void connectionsPerAddressAreCapped();
    void bodiesWithoutCredentialsAreRefusedBeforeTheyArrive_data();
    void bodiesWithoutCredentialsAreRefusedBeforeTheyArrive();
    void bodiesInFlightShareOneAllowance();
    void unauthenticatedBodiesDoNotFillMemory();
    void pipelinedRequestsAreNeverAnsweredOutOfOrder();

private:
    // Signed headers for a body this test never sends whole: the signature cannot be right.
    QByteArray credentialHeaders() const;

    QTemporaryDir m_folder;
    std::unique_ptr<TestCertificate> m_certificate;
    QString m_database;
    QString m_token;
    ServerProcess m_server;
};

void ServerConnectionsTest::initTestCase()
{
    QVERIFY(m_folder.isValid());
    m_certificate = std::make_unique<TestCertificate>(m_folder.path());
    QVERIFY(m_certificate->isValid());
    m_database = m_folder.filePath(QStringLiteral("server.db"));
    m_token = ServerProcess::createAccount(QStringLiteral("connections"), m_database);
    QVERIFY(!m_token.isEmpty());
    QVERIFY(m_server.start(m_database, m_certificate.get()));
    SignedClient client(m_server.url(), m_certificate->certificate());
    QCOMPARE(client.signedPost(kRegisterPath, kRegistration, m_token, kDeviceId).status, 200);
}

QByteArray ServerConnectionsTest::credentialHeaders() const
{
    return "auth-token: " + m_token.toLatin1() + "\r\ndevice-id: " + kDeviceId.toLatin1() +
           "\r\nx-request-timestamp: " + SignedClient::timestampNow().toLatin1() +
           "\r\nx-request-signature: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
}

void ServerConnectionsTest::silentConnectionsDoNotDelayADevice()
{
    // Two hundred connections that never start TLS, from four addresses (each below its cap).
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 200; ++i)
        silent.push_back(std::make_unique<RawConnection>(m_server.url(), nullptr, loopback(2 + i % 4)));
    const auto allConnected = [&] {
        return std::all_of(silent.begin(), silent.end(), [](const auto& c) { return c->isConnected(); });
    };
    // Checked after the measure: when the queue is full, connecting is itself what stalls.
    const bool connected = QTest::qWaitFor(allConnected, 5000);

    SignedClient device(m_server.url(), m_certificate->certificate());
    QElapsedTimer timer;
    timer.start();
    const HttpReply reply = device.signedPost(kSyncPath, kEmptySync, m_token, kDeviceId);
    const qint64 elapsed = timer.elapsed();
    qInfo("a signed sync beside 200 silent connections took %lld ms", elapsed);
    QCOMPARE(reply.status, 200);
    // Far below the seconds a device waited while silent connections filled the queue.
    QVERIFY2(elapsed < 2000, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
    QVERIFY(connected);
}

void ServerConnectionsTest::connectionsPerAddressAreCapped_data()
{
    QTest::addColumn<bool>("tls");
    // Plain: nothing but the cap closes a silent connection. TLS: the connections finish their
    // handshake first, and stay open until the idle time.
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

void ServerConnectionsTest::connectionsPerAddressAreCapped()
{
    QFETCH(bool, tls);
    ServerProcess server;
    QVERIFY(server.start(m_database, tls ? m_certificate.get() : nullptr,
                         {QStringLiteral("--max-connections-per-address"), QStringLiteral("4")}));
    const QSslCertificate* trusted = tls ? &m_certificate->certificate() : nullptr;
    const auto openFrom = [&](int count) {
        std::vector<std::unique_ptr<RawConnection>> connections;
        for (int i = 0; i < count; ++i)
            connections.push_back(std::make_unique<RawConnection>(server.url(), trusted, loopback(9)));
        return connections;
    };
    const auto closedCount = [](const std::vector<std::unique_ptr<RawConnection>>& connections) {
        return std::count_if(connections.begin(), connections.end(), [](const auto& c) { return c->isClosed(); });
    };

    auto first = openFrom(10);
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(first), 6, 10000);
    // Another address is not held back by this one.
    SignedClient device(server.url(), m_certificate->certificate());
    QCOMPARE(device.signedPost(kSyncPath, kEmptySync, m_token, kDeviceId).status, 200);

    // Connections that end give their places back. The server has read their ends before it
    // answers a request that comes after them, over a connection of its own.
    first.clear();
    QCOMPARE(device.signedPost(kSyncPath, kEmptySync, m_token, kDeviceId).status, 200);
    auto second = openFrom(5);
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(second), 1, 10000);
}

void ServerConnectionsTest::bodiesWithoutCredentialsAreRefusedBeforeTheyArrive_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("headers");
    const QByteArray token = "auth-token: vz1.0123456789abcdef.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const QByteArray signature = "\r\ndevice-id: device-x\r\nx-request-timestamp: 2024-05-01T08:30:00.250Z"
                                 "\r\nx-request-signature: AAAA";
    QTest::newRow("no credentials") << kSyncPath << QByteArray();
    QTest::newRow("token not in the token's form") << kSyncPath << QByteArray("auth-token: secreto" + signature);
    QTest::newRow("token but no signature") << kSyncPath << token;
    QTest::newRow("no time") << kSyncPath << token + "\r\ndevice-id: device-x\r\nx-request-signature: A";
    QTest::newRow("registration without credentials") << kRegisterPath << QByteArray();
    QTest::newRow("unknown path") << QStringLiteral("/vazuzizadaz/api/nothing") << QByteArray();
}

void ServerConnectionsTest::bodiesWithoutCredentialsAreRefusedBeforeTheyArrive()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, headers);
    RawConnection connection(m_server.url(), &m_certificate->certificate());
    // The head promises 30 MiB, and none of it is sent: only a refusal made from the head answers.
    connection.send(postHead(path, 30 * kMiB, headers), 0);
    QTRY_VERIFY_WITH_TIMEOUT(connection.status() != 0, 10000);
    QCOMPARE(connection.status(), 401);
    QVERIFY(connection.received().contains(QByteArray::number(int(ApiProtocol::kInvalidToken))));
    QTRY_VERIFY_WITH_TIMEOUT(connection.isClosed(), 10000);
}

void ServerConnectionsTest::bodiesInFlightShareOneAllowance()
{
    ServerProcess server;
    QVERIFY(server.start(m_database, m_certificate.get(),
                         {QStringLiteral("--max-body"), QStringLiteral("800000"),
                          QStringLiteral("--max-bodies-in-flight"), QStringLiteral("1000000")}));
    const qint64 length = 700000;

    // One body on its way holds most of the allowance.
    RawConnection holding(server.url(), &m_certificate->certificate());
    holding.send(postHead(kSyncPath, length, credentialHeaders()), length);
    holding.sendBodyUpTo(length / 2);
    QTRY_VERIFY_WITH_TIMEOUT(holding.bodySent() == length / 2 && holding.allWritten(), 10000);

    // A device's small sync still fits beside it. Its exchange, handshake and all, comes after the
    // held head, which the server has read by its end.
    SignedClient device(server.url(), m_certificate->certificate());
    QCOMPARE(device.signedPost(kSyncPath, kEmptySync, m_token, kDeviceId).status, 200);

    // Another large one does not: it hears so from its head.
    RawConnection refused(server.url(), &m_certificate->certificate());
    refused.send(postHead(kSyncPath, length, credentialHeaders()), 0);
    QTRY_VERIFY_WITH_TIMEOUT(refused.status() != 0, 10000);
    QCOMPARE(refused.status(), 503);
    QVERIFY(refused.received().contains("Retry-After"));
    QTRY_VERIFY_WITH_TIMEOUT(refused.isClosed(), 10000);

    // Once the first is answered (its signature is wrong), its share is free again.
    holding.sendBodyUpTo(length);
    QTRY_VERIFY_WITH_TIMEOUT(holding.status() != 0, 10000);
    QCOMPARE(holding.status(), 401);
    RawConnection after(server.url(), &m_certificate->certificate());
    after.send(postHead(kSyncPath, length, credentialHeaders()), length);
    QTRY_VERIFY_WITH_TIMEOUT(after.status() != 0, 10000);
    QCOMPARE(after.status(), 401);
}

void ServerConnectionsTest::unauthenticatedBodiesDoNotFillMemory()
{
    // A process of its own, so that its peak is that of these senders alone.
    ServerProcess server;
    QVERIFY(server.start(m_database, m_certificate.get()));
    std::vector<std::unique_ptr<RawConnection>> senders;
    for (int i = 0; i < 12; ++i) {
        senders.push_back(std::make_unique<RawConnection>(server.url(), &m_certificate->certificate()));
        senders.back()->send(postHead(kSyncPath, 30 * kMiB, {}), 30 * kMiB);
    }
    const auto allDone = [&] {
        return std::all_of(senders.begin(), senders.end(),
                           [](const auto& s) { return s->isClosed() || s->status() != 0; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allDone(), 120000);
    const double peak = peakMemoryMiB(server.processId());
    qInfo("server peak memory after 12 unauthenticated 30 MiB bodies: %.1f MiB", peak);
    QVERIFY2(peak > 0 && peak < 400, qPrintable(QStringLiteral("%1 MiB").arg(peak)));
    SignedClient device(server.url(), m_certificate->certificate());
    QCOMPARE(device.get(QStringLiteral("/vazuzizadaz/api/health"), {}).status, 200);
}

QTEST_GUILESS_MAIN(ServerConnectionsTest)
void ServerConnectionsTest::pipelinedRequestsAreNeverAnsweredOutOfOrder()
{
    // A slow synchronisation, then a quick health check on the same connection before its reply.
    // The first request gets its reply first; the connection then closes with the health check
    // unanswered, which an HTTP/1.1 client that pipelines sends again.
    QByteArray entries;
    for (int i = 0; i < 1000; ++i)
        entries += (i ? "," : "") + QStringLiteral(R"({"uuid":"00000000-0000-4000-8000-%1","site":"s","username":"u",)"
                                                   R"("password":"p","notes":"","url":"","is_deleted":false,)"
                                                   R"("created_at":"2026-01-01T00:00:00.000Z",)"
                                                   R"("updated_at":"2026-01-01T00:00:00.000Z","category_uuid":null})")
                                        .arg(i, 12, 10, QLatin1Char('0'))
                                        .toLatin1();
    const QByteArray body = R"({"last_sync_timestamp":"1970-01-01T00:00:00.000Z","password_changes":[)" + entries +
                            R"(],"category_changes":[]})";
    QByteArray requests =
        "POST " + kSyncPath.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    for (const auto& [name, value] :
         SignedClient::signedHeaders(m_token, kDeviceId, SignedClient::timestampNow(), body))
        requests += name + ": " + value + "\r\n";
    requests += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    const QByteArray health = "GET /vazuzizadaz/api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

    TlsProbe probe(m_certificate->certificatePath());
    TlsProbe::Exchange exchange = probe.exchange(m_server.url(), requests + health);
    QVERIFY2(exchange.handshake, qPrintable(exchange.error));
    QVERIFY2(exchange.reply.startsWith("HTTP/1.1 200"), exchange.reply.left(300).constData());
    QVERIFY2(exchange.reply.contains("new_sync_timestamp"), exchange.reply.left(300).constData());
    QCOMPARE(exchange.reply.count("HTTP/1.1"), 1);

    exchange = probe.exchange(m_server.url(), health);
    QVERIFY2(exchange.reply.endsWith(R"({"status":"ok"})"), exchange.reply.constData());
}

#include "server_connections_test.moc"
