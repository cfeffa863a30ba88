// Load on the real sync server over HTTPS on loopback, with a load generator of our own that
// signs real requests: 32 devices (8 accounts of 4) each sending one changed entry per
// synchronisation and taking back the others' changes, on SQLite and on PostgreSQL; and a new
// device's first synchronisation of a 10,000-entry vault. Beside them, the server's peak memory
// while 50 senders without credentials each try to send a 30 MiB body.

#include "postgres_instance.h"
#include "raw_connection.h"
#include "server_process.h"
#include "signed_client.h"
#include "sync/api_protocol.h"
#include "test_certificate.h"
#include "utils/timestamps.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kAccounts = 8;
constexpr int kDevicesPerAccount = 4;
constexpr int kSeedEntries = 100;
constexpr int kLargeVault = 10000;
constexpr std::chrono::seconds kWarmUp{2};
constexpr std::chrono::seconds kMeasured{8};
constexpr int kHostileSenders = 50;
constexpr qint64 kHostileBody = 30 * 1024 * 1024;

void bench(const QByteArray& name, double value, const char* unit)
{
    std::printf("bench %s %.1f %s\n", name.constData(), value, unit);
    std::fflush(stdout);
}

QString nowText()
{
    using namespace std::chrono;
    return formatUtcTimestamp(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// An encrypted field text of about the size the program stores.
QString fieldText(int bytes)
{
    QByteArray plain(bytes, Qt::Uninitialized);
    for (char& c : plain)
        c = char(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(QByteArray(12, 'n').toBase64() + ':' + plain.toBase64() + ':' +
                               QByteArray(16, 't').toBase64());
}

QByteArray entryRecord(const QString& uuid, const QString& site, const QString& time)
{
    return QStringLiteral(R"({"uuid":"%1","site":"%2","username":"%3","password":"%4","notes":"","url":"%5",)"
                          R"("is_deleted":false,"created_at":"%6","updated_at":"%6","category_uuid":null})")
        .arg(uuid, site, fieldText(16), fieldText(24), fieldText(30), time)
        .toUtf8();
}

QByteArray syncBody(const QString& since, const QList<QByteArray>& entries)
{
    QByteArray body = R"({"last_sync_timestamp":")" + since.toUtf8() + R"(","password_changes":[)";
    for (qsizetype i = 0; i < entries.size(); ++i)
        body += (i ? "," : "") + entries.at(i);
    return body + R"(],"category_changes":[]})";
}

QByteArray registration(const QString& deviceId)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("device_id"), deviceId},
                                     {QStringLiteral("master_key_salt"), QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZg==")},
                                     {QStringLiteral("verification_hash"),
                                      QStringLiteral("eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg=")},
                                     {QStringLiteral("device_name"), deviceId},
                                     {QStringLiteral("device_os"), QStringLiteral("Linux")}})
        .toJson(QJsonDocument::Compact);
}

double peakRssMegabytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    static const QRegularExpression hwm(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
    const auto match = hwm.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : 0;
}

// Processor time the process has used so far, user and system, in milliseconds.
double cpuMilliseconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = std::min(values.size() - 1, std::size_t(fraction * double(values.size())));
    return values[index];
}

// One device on a keep-alive TLS connection: sends a signed synchronisation with one changed
// entry, reads the reply, keeps its new synchronisation time, and sends the next.
class LoadDevice
{
public:
    LoadDevice(QString token, QString deviceId, const QUrl& server, const QSslCertificate& trusted)
        : m_token(std::move(token))
        , m_deviceId(std::move(deviceId))
        , m_entry(QStringLiteral("entry-%1").arg(m_deviceId))
        , m_host(QStringLiteral("%1:%2").arg(server.host()).arg(server.port()).toLatin1())
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({trusted});
        m_socket.setSslConfiguration(tls);
        QObject::connect(&m_socket, &QSslSocket::encrypted, [this] {
            m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            send();
        });
        QObject::connect(&m_socket, &QSslSocket::readyRead, [this] { read(); });
        m_socket.connectToHostEncrypted(server.host(), quint16(server.port()));
    }

    void setMeasuring(bool measuring) { m_measuring = measuring; }
    void stop() { m_running = false; }
    const std::vector<double>& latencies() const { return m_latencies; }
    int failures() const { return m_failures; }

private:
    void send()
    {
        if (!m_running)
            return;
        const QString time = nowText();
        const QByteArray body =
            syncBody(m_since, {entryRecord(m_entry, QStringLiteral("edit %1").arg(++m_edits), time)});
        const QString stamp = nowText();
        QByteArray request = "POST " + QByteArray(ApiProtocol::kSyncPath) + " HTTP/1.1\r\nHost: " + m_host +
                             "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        for (const auto& [name, value] : SignedClient::signedHeaders(m_token, m_deviceId, stamp, body))
            request += name + ": " + value + "\r\n";
        request += "\r\n" + body;
        m_timer.start();
        m_socket.write(request);
    }

    void read()
    {
        m_buffer += m_socket.readAll();
        const qsizetype headerEnd = m_buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        static const QRegularExpression length(QStringLiteral("(?i)\r\ncontent-length:\\s*(\\d+)"));
        const auto match = length.match(QString::fromLatin1(m_buffer.left(headerEnd + 2)));
        const qsizetype bodyLength = match.hasMatch() ? match.captured(1).toLongLong() : 0;
        if (m_buffer.size() < headerEnd + 4 + bodyLength)
            return;
        const double elapsed = double(m_timer.nsecsElapsed()) / 1e6;
        const bool ok = m_buffer.startsWith("HTTP/1.1 200");
        const QByteArray body = m_buffer.mid(headerEnd + 4, bodyLength);
        m_buffer.remove(0, headerEnd + 4 + bodyLength);
        if (ok) {
            m_since = QJsonDocument::fromJson(body).object().value(QStringLiteral("new_sync_timestamp")).toString();
            if (m_measuring)
                m_latencies.push_back(elapsed);
        } else {
            ++m_failures;
        }
        send();
    }

    QString m_token;
    QString m_deviceId;
    QString m_entry;
    QByteArray m_host;
    QString m_since = QStringLiteral("1970-01-01T00:00:00.000Z");
    QSslSocket m_socket;
    QByteArray m_buffer;
    QElapsedTimer m_timer;
    std::vector<double> m_latencies;
    bool m_measuring = false;
    bool m_running = true;
    int m_edits = 0;
    int m_failures = 0;
};

void runLoad(const QString& backend, const QString& database, const TestCertificate& certificate)
{
    ServerProcess server;
    if (!server.start(database, &certificate)) {
        std::fprintf(stderr, "server did not start on %s\n", qPrintable(backend));
        return;
    }
    SignedClient client(server.url(), certificate.certificate());
    std::vector<std::unique_ptr<LoadDevice>> devices;
    std::vector<std::pair<QString, QString>> identities;
    for (int account = 0; account < kAccounts; ++account) {
        const QString token = ServerProcess::createAccount(QStringLiteral("load-%1").arg(account), database);
        QList<QByteArray> seed;
        for (int i = 0; i < kSeedEntries; ++i)
            seed << entryRecord(QStringLiteral("seed-%1-%2").arg(account).arg(i), fieldText(20), nowText());
        for (int device = 0; device < kDevicesPerAccount; ++device) {
            const QString deviceId = QStringLiteral("load-%1-%2").arg(account).arg(device);
            client.signedPost(QString::fromLatin1(ApiProtocol::kRegisterDevicePath), registration(deviceId), token,
                              deviceId);
            if (device == 0)
                client.signedPost(QString::fromLatin1(ApiProtocol::kSyncPath),
                                  syncBody(QStringLiteral("1970-01-01T00:00:00.000Z"), seed), token, deviceId);
            identities.emplace_back(token, deviceId);
        }
    }
    for (const auto& [token, deviceId] : identities)
        devices.push_back(std::make_unique<LoadDevice>(token, deviceId, server.url(), certificate.certificate()));

    QEventLoop loop;
    double cpuAtStart = 0;
    double cpuAtEnd = 0;
    QTimer::singleShot(kWarmUp, &loop, [&] {
        cpuAtStart = cpuMilliseconds(server.processId());
        for (auto& device : devices)
            device->setMeasuring(true);
    });
    QTimer::singleShot(kWarmUp + kMeasured, &loop, [&] {
        cpuAtEnd = cpuMilliseconds(server.processId());
        for (auto& device : devices) {
            device->setMeasuring(false);
            device->stop();
        }
        loop.quit();
    });
    loop.exec();

    std::vector<double> all;
    int failures = 0;
    for (const auto& device : devices) {
        all.insert(all.end(), device->latencies().begin(), device->latencies().end());
        failures += device->failures();
    }
    if (all.empty())
        std::fprintf(stderr, "no request completed; the server said:\n%s\n", qPrintable(server.output().right(3000)));
    const double seconds = double(std::chrono::duration_cast<std::chrono::milliseconds>(kMeasured).count()) / 1000.0;
    const QByteArray suffix = backend.toLatin1();
    bench(QByteArray("sync_rps_") + suffix, double(all.size()) / seconds, "req/s");
    bench(QByteArray("sync_p50_ms_") + suffix, percentile(all, 0.50), "ms");
    bench(QByteArray("sync_p99_ms_") + suffix, percentile(all, 0.99), "ms");
    bench(QByteArray("sync_failed_") + suffix, failures, "requests");
    if (!all.empty())
        bench(QByteArray("sync_server_cpu_us_per_request_") + suffix,
              (cpuAtEnd - cpuAtStart) * 1000.0 / double(all.size()), "us");
    bench(QByteArray("server_peak_rss_mb_") + suffix, peakRssMegabytes(server.processId()), "MB");
}

// Seconds of server time the log gives for the last synchronisation of this device.
double loggedMilliseconds(const QString& log, const QString& deviceId)
{
    const QRegularExpression line(QStringLiteral("POST /vazuzizadaz/api/sync 200 ([0-9.]+)ms device=%1\n")
                                      .arg(QRegularExpression::escape(deviceId.left(8))));
    double last = 0;
    auto matches = line.globalMatch(log);
    while (matches.hasNext())
        last = matches.next().captured(1).toDouble();
    return last;
}

void runFirstSync(const QString& backend, const QString& database, const TestCertificate& certificate)
{
    const QString token = ServerProcess::createAccount(QStringLiteral("large"), database);
    {
        ServerProcess server;
        if (!server.start(database, &certificate))
            return;
        SignedClient client(server.url(), certificate.certificate());
        client.signedPost(QString::fromLatin1(ApiProtocol::kRegisterDevicePath), registration(QStringLiteral("owner")),
                          token, QStringLiteral("owner"));
        for (int batch = 0; batch < kLargeVault / 1000; ++batch) {
            QList<QByteArray> entries;
            for (int i = 0; i < 1000; ++i)
                entries << entryRecord(QStringLiteral("large-%1-%2").arg(batch).arg(i), fieldText(20), nowText());
            client.signedPost(QString::fromLatin1(ApiProtocol::kSyncPath),
                              syncBody(QStringLiteral("1970-01-01T00:00:00.000Z"), entries), token,
                              QStringLiteral("owner"));
        }
    }

    // A fresh process, so that its peak memory is that of the first synchronisations alone.
    ServerProcess server;
    if (!server.start(database, &certificate))
        return;
    SignedClient client(server.url(), certificate.certificate());
    std::vector<double> serverSide;
    std::vector<double> clientSide;
    for (int device = 0; device < 3; ++device) {
        const QString deviceId = QStringLiteral("new%1-device").arg(device);
        client.signedPost(QString::fromLatin1(ApiProtocol::kRegisterDevicePath), registration(deviceId), token,
                          deviceId);
        QElapsedTimer timer;
        timer.start();
        const HttpReply reply =
            client.signedPost(QString::fromLatin1(ApiProtocol::kSyncPath),
                              syncBody(QStringLiteral("1970-01-01T00:00:00.000Z"), {}), token, deviceId);
        clientSide.push_back(double(timer.nsecsElapsed()) / 1e6);
        const int received = reply.json().value(QStringLiteral("password_changes")).toArray().size();
        if (received != kLargeVault)
            std::fprintf(stderr, "first sync received %d entries\n", received);
        QCoreApplication::processEvents();
        QThread::msleep(50);
        serverSide.push_back(loggedMilliseconds(server.output(), deviceId));
    }
    const QByteArray suffix = backend == QStringLiteral("sqlite") ? QByteArray() : "_" + backend.toLatin1();
    bench(QByteArray("first_sync_10k_ms") + suffix, percentile(serverSide, 0.5), "ms");
    bench(QByteArray("first_sync_10k_client_ms") + suffix, percentile(clientSide, 0.5), "ms");
    bench(QByteArray("first_sync_10k_peak_rss_mb") + suffix, peakRssMegabytes(server.processId()), "MB");
}

// Peak memory of a fresh server while senders without credentials push large bodies at it
// together, until each has heard its refusal or lost its connection (at most a minute).
void runHostileBodies(const QString& database, const TestCertificate& certificate)
{
    ServerProcess server;
    if (!server.start(database, &certificate))
        return;
    std::vector<std::unique_ptr<RawConnection>> senders;
    const QByteArray head = "POST " + QByteArray(ApiProtocol::kSyncPath) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            QByteArray::number(kHostileBody);
    for (int i = 0; i < kHostileSenders; ++i) {
        // Spread over addresses, as many clients would be, so that no per-address cap hides the cost.
        senders.push_back(std::make_unique<RawConnection>(server.url(), &certificate.certificate(),
                                                          QHostAddress(QStringLiteral("127.0.1.%1").arg(1 + i))));
        senders.back()->send(head, kHostileBody);
    }
    QElapsedTimer timer;
    timer.start();
    const auto done = [&] {
        return std::all_of(senders.begin(), senders.end(),
                           [](const auto& sender) { return sender->isClosed() || sender->status() != 0; });
    };
    while (!done() && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    bench("hostile_body_peak_mib", peakRssMegabytes(server.processId()), "MiB");
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    const TestCertificate certificate(folder.path());
    if (!certificate.isValid()) {
        std::fprintf(stderr, "openssl could not make a certificate\n");
        return 1;
    }

    runLoad(QStringLiteral("sqlite"), folder.filePath(QStringLiteral("load.db")), certificate);
    runFirstSync(QStringLiteral("sqlite"), folder.filePath(QStringLiteral("large.db")), certificate);
    runHostileBodies(folder.filePath(QStringLiteral("hostile.db")), certificate);

    if (PostgresInstance::binaryFolder().isEmpty()) {
        std::fprintf(stderr, "PostgreSQL is not installed: no PostgreSQL figures\n");
        return 0;
    }
    PostgresInstance postgres;
    if (!postgres.error().isEmpty()) {
        std::fprintf(stderr, "PostgreSQL did not start: %s\n", qPrintable(postgres.error()));
        return 0;
    }
    runLoad(QStringLiteral("postgres"), postgres.createDatabase(QStringLiteral("load")), certificate);
    runFirstSync(QStringLiteral("postgres"), postgres.createDatabase(QStringLiteral("large")), certificate);
    return 0;
}
