// Load on the real sync server over HTTPS on loopback, with a load generator of our own that
// signs real requests: 32 devices (8 accounts of 4) each sending one changed entry per
// synchronisation and taking back the others' changes, on SQLite and on PostgreSQL, on connections
// kept open, on a new connection per request that resumes the last TLS session (and, once, with a
// full handshake each), and with two server processes sharing one PostgreSQL database; and a new
// device's first synchronisation of a 10,000-entry vault, page after page. Beside them, the
// server's peak memory while 50 senders without credentials each try to send a 30 MiB body.
// Names given on the command line run those parts alone.

#include "postgres_instance.h"
#include "process_figures.h"
#include "protocol/api_protocol.h"
#include "protocol/timestamps.h"
#include "raw_connection.h"
#include "server_process.h"
#include "signed_client.h"
#include "test_certificate.h"
#include "tls_probe.h"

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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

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
    return body + R"(],"category_changes":[],"protocol_version":)" + QByteArray::number(ApiProtocol::kProtocolVersion) +
           '}';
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

// Processor time of the whole machine so far: busy and all, in clock ticks.
std::pair<double, double> machineTicks()
{
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return {0, 0};
    const QList<QByteArray> fields = stat.readLine().simplified().split(' ');
    double all = 0;
    double idle = 0;
    for (qsizetype i = 1; i < fields.size(); ++i) {
        all += fields.at(i).toDouble();
        if (i == 4 || i == 5) // idle, iowait
            idle += fields.at(i).toDouble();
    }
    return {all - idle, all};
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = std::min(values.size() - 1, std::size_t(fraction * double(values.size())));
    return values[index];
}

// A signed synchronisation request, whole; `closing` asks the server to end the connection after it.
QByteArray syncRequest(const QByteArray& host, const QString& token, const QString& deviceId, const QByteArray& body,
                       bool closing)
{
    QByteArray request = "POST " + QByteArray(ApiProtocol::kSyncPath) + " HTTP/1.1\r\nHost: " + host +
                         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (closing)
        request += "Connection: close\r\n";
    for (const auto& [name, value] : SignedClient::signedHeaders(token, deviceId, nowText(), body))
        request += name + ": " + value + "\r\n";
    return request + "\r\n" + body;
}

// How a device reaches the server for each synchronisation.
enum class Connections {
    KeptOpen,   // one connection, kept open between requests
    NewResumed, // a new connection per request, offering the TLS session of the one before
    NewFull,    // a new connection per request with a full TLS handshake
};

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
        const QByteArray request = syncRequest(m_host, m_token, m_deviceId, body, false);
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

// One device that opens a new connection for each synchronisation, with OpenSSL's own client on a
// thread of its own (Qt's client would spend more on decoding the session it offers than the
// server spends on the handshake, and this load generator shares the machine with the server).
// Each request's time runs from the start of its connection to the end of the reply.
class NewConnectionDevice
{
public:
    NewConnectionDevice(QString token, QString deviceId, QUrl server, const TestCertificate& certificate,
                        Connections connections, QHostAddress from)
        : m_token(std::move(token))
        , m_deviceId(std::move(deviceId))
        , m_entry(QStringLiteral("entry-%1").arg(m_deviceId))
        , m_server(std::move(server))
        , m_host(QStringLiteral("%1:%2").arg(m_server.host()).arg(m_server.port()).toLatin1())
        , m_connections(connections)
        , m_probe(certificate.certificatePath(), TlsProbe::Versions::Any, std::move(from))
        , m_thread([this] { run(); })
    {
    }

    ~NewConnectionDevice() { stop(); }

    void setMeasuring(bool measuring) { m_measuring = measuring; }
    // Returns once the request in flight is done.
    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    const std::vector<double>& latencies() const { return m_latencies; }
    int failures() const { return m_failures; }
    int offered() const { return m_offered; }
    int resumed() const { return m_resumed; }

private:
    void run()
    {
        QString since = QStringLiteral("1970-01-01T00:00:00.000Z");
        int edits = 0;
        while (m_running) {
            const QByteArray body =
                syncBody(since, {entryRecord(m_entry, QStringLiteral("edit %1").arg(++edits), nowText())});
            const QByteArray request = syncRequest(m_host, m_token, m_deviceId, body, true);
            if (m_connections == Connections::NewFull)
                m_probe.forgetSession();
            QElapsedTimer timer;
            timer.start();
            const TlsProbe::Exchange exchange = m_probe.exchange(m_server, request);
            const double elapsed = double(timer.nsecsElapsed()) / 1e6;
            const bool measuring = m_measuring;
            if (!exchange.reply.startsWith("HTTP/1.1 200")) {
                ++m_failures;
                continue;
            }
            const qsizetype headEnd = exchange.reply.indexOf("\r\n\r\n");
            since = QJsonDocument::fromJson(exchange.reply.mid(headEnd + 4))
                        .object()
                        .value(QStringLiteral("new_sync_timestamp"))
                        .toString();
            if (!measuring)
                continue;
            m_latencies.push_back(elapsed);
            m_offered += exchange.offered ? 1 : 0;
            m_resumed += exchange.resumed ? 1 : 0;
        }
    }

    QString m_token;
    QString m_deviceId;
    QString m_entry;
    QUrl m_server;
    QByteArray m_host;
    Connections m_connections;
    TlsProbe m_probe;
    std::atomic<bool> m_measuring = false;
    std::atomic<bool> m_running = true;
    // Written by the device's thread, read once it has stopped.
    std::vector<double> m_latencies;
    int m_failures = 0;
    int m_offered = 0;
    int m_resumed = 0;
    std::thread m_thread;
};

// 32 devices on `servers` server processes that share the database (device i on server i modulo
// their number), measured for a few seconds after a warm-up.
void runLoad(const QByteArray& suffix, const QString& database, const TestCertificate& certificate,
             Connections connections, int servers = 1)
{
    std::vector<std::unique_ptr<ServerProcess>> processes;
    for (int i = 0; i < servers; ++i) {
        processes.push_back(std::make_unique<ServerProcess>());
        processes.back()->launch(database, &certificate);
    }
    for (const auto& process : processes) {
        if (!process->waitUntilListening()) {
            std::fprintf(stderr, "server did not start for %s\n", suffix.constData());
            return;
        }
    }
    SignedClient client(processes.front()->url(), certificate.certificate());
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
    std::vector<std::unique_ptr<LoadDevice>> keptOpen;
    std::vector<std::unique_ptr<NewConnectionDevice>> reconnecting;
    for (std::size_t i = 0; i < identities.size(); ++i) {
        const auto& [token, deviceId] = identities[i];
        const QUrl& server = processes[i % processes.size()]->url();
        if (connections == Connections::KeptOpen) {
            keptOpen.push_back(std::make_unique<LoadDevice>(token, deviceId, server, certificate.certificate()));
        } else {
            // Each from an address of its own, as computers would be: their closed connections wait
            // out their time apart, and no per-address cap counts them together.
            reconnecting.push_back(
                std::make_unique<NewConnectionDevice>(token, deviceId, server, certificate, connections,
                                                      QHostAddress(QStringLiteral("127.0.1.%1").arg(i + 1))));
        }
    }
    const auto forEachDevice = [&](const auto& act) {
        for (auto& device : keptOpen)
            act(*device);
        for (auto& device : reconnecting)
            act(*device);
    };

    const auto serverCpu = [&] {
        double total = 0;
        for (const auto& process : processes)
            total += processCpuMs(process->processId());
        return total;
    };
    QEventLoop loop;
    double cpuAtStart = 0;
    double cpuAtEnd = 0;
    std::pair<double, double> machineAtStart;
    std::pair<double, double> machineAtEnd;
    double ownCpuAtStart = 0;
    double ownCpuAtEnd = 0;
    double databaseCpuAtStart = 0;
    double databaseCpuAtEnd = 0;
    QTimer::singleShot(kWarmUp, &loop, [&] {
        cpuAtStart = serverCpu();
        ownCpuAtStart = processCpuMs(QCoreApplication::applicationPid());
        databaseCpuAtStart = processesCpuMs("postgres");
        machineAtStart = machineTicks();
        forEachDevice([](auto& device) { device.setMeasuring(true); });
    });
    QTimer::singleShot(kWarmUp + kMeasured, &loop, [&] {
        cpuAtEnd = serverCpu();
        ownCpuAtEnd = processCpuMs(QCoreApplication::applicationPid());
        databaseCpuAtEnd = processesCpuMs("postgres");
        machineAtEnd = machineTicks();
        // All at once: a device that is stopped waits for its request in flight, while the others go on.
        forEachDevice([](auto& device) { device.setMeasuring(false); });
        forEachDevice([](auto& device) { device.stop(); });
        loop.quit();
    });
    loop.exec();

    std::vector<double> all;
    int failures = 0;
    forEachDevice([&](const auto& device) {
        all.insert(all.end(), device.latencies().begin(), device.latencies().end());
        failures += device.failures();
    });
    int offered = 0;
    int resumed = 0;
    for (const auto& device : reconnecting) {
        offered += device->offered();
        resumed += device->resumed();
    }
    for (const auto& process : processes) {
        if (process->processId() == 0)
            std::fprintf(stderr, "a server ended during the load; it said:\n%s\n",
                         qPrintable(process->output().right(3000)));
    }
    if (all.empty())
        std::fprintf(stderr, "no request completed; the server said:\n%s\n",
                     qPrintable(processes.front()->output().right(3000)));
    const double seconds = double(std::chrono::duration_cast<std::chrono::milliseconds>(kMeasured).count()) / 1000.0;
    bench("sync_rps_" + suffix, double(all.size()) / seconds, "req/s");
    bench("sync_p50_ms_" + suffix, percentile(all, 0.50), "ms");
    bench("sync_p99_ms_" + suffix, percentile(all, 0.99), "ms");
    bench("sync_failed_" + suffix, failures, "requests");
    if (connections == Connections::NewResumed)
        bench("sync_resumed_pct_" + suffix, offered ? 100.0 * resumed / offered : 0, "%");
    if (!all.empty()) {
        bench("sync_server_cpu_us_per_request_" + suffix, (cpuAtEnd - cpuAtStart) * 1000.0 / double(all.size()), "us");
        // The load generator shares the machine: what it takes is not the server's to use.
        bench("sync_load_generator_cpu_us_per_request_" + suffix,
              (ownCpuAtEnd - ownCpuAtStart) * 1000.0 / double(all.size()), "us");
        if (databaseCpuAtEnd > databaseCpuAtStart)
            bench("sync_database_cpu_us_per_request_" + suffix,
                  (databaseCpuAtEnd - databaseCpuAtStart) * 1000.0 / double(all.size()), "us");
    }
    // Under 100 % the load waits on something other than the processors.
    const double machineAll = machineAtEnd.second - machineAtStart.second;
    if (machineAll > 0)
        bench("machine_busy_pct_" + suffix, 100.0 * (machineAtEnd.first - machineAtStart.first) / machineAll, "%");
    double peak = 0;
    for (const auto& process : processes)
        peak = std::max(peak, processMemoryMib(process->processId(), "VmHWM"));
    bench("server_peak_rss_mb_" + suffix, peak, "MB");
}

// Milliseconds of server time the log gives for the last `count` synchronisations of this device.
double loggedMilliseconds(const QString& log, const QString& deviceId, int count)
{
    const QRegularExpression line(QStringLiteral("POST /vazuzizadaz/api/sync 200 ([0-9.]+)ms device=%1\n")
                                      .arg(QRegularExpression::escape(deviceId.left(8))));
    std::vector<double> times;
    auto matches = line.globalMatch(log);
    while (matches.hasNext())
        times.push_back(matches.next().captured(1).toDouble());
    double total = 0;
    for (std::size_t i = times.size() - std::min(times.size(), std::size_t(count)); i < times.size(); ++i)
        total += times[i];
    return total;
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
        // Page after page, as the program asks, until the server has no more.
        QString since = QStringLiteral("1970-01-01T00:00:00.000Z");
        qsizetype received = 0;
        int pages = 0;
        QElapsedTimer timer;
        timer.start();
        for (bool more = true; more; ++pages) {
            const HttpReply reply =
                client.signedPost(QString::fromLatin1(ApiProtocol::kSyncPath), syncBody(since, {}), token, deviceId);
            const QJsonObject answer = reply.json();
            received += answer.value(QStringLiteral("password_changes")).toArray().size();
            since = answer.value(QStringLiteral("new_sync_timestamp")).toString();
            more = answer.value(QStringLiteral("has_more")).toBool() && reply.status == 200;
        }
        clientSide.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (received != kLargeVault)
            std::fprintf(stderr, "first sync received %lld entries\n", static_cast<long long>(received));
        QCoreApplication::processEvents();
        QThread::msleep(50);
        serverSide.push_back(loggedMilliseconds(server.output(), deviceId, pages));
    }
    const QByteArray suffix = backend == QStringLiteral("sqlite") ? QByteArray() : "_" + backend.toLatin1();
    bench(QByteArray("first_sync_10k_ms") + suffix, percentile(serverSide, 0.5), "ms");
    bench(QByteArray("first_sync_10k_client_ms") + suffix, percentile(clientSide, 0.5), "ms");
    bench(QByteArray("first_sync_10k_peak_rss_mb") + suffix, processMemoryMib(server.processId(), "VmHWM"), "MB");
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
    bench("hostile_body_peak_mib", processMemoryMib(server.processId(), "VmHWM"), "MiB");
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

    // Names given on the command line run those parts alone (sqlite, sqlite_newconn, sqlite_newconn_full,
    // first_sync, hostile, postgres, postgres_newconn, postgres_2proc, first_sync_postgres).
    const QStringList only = app.arguments().mid(1);
    const auto wanted = [&only](const char* part) { return only.isEmpty() || only.contains(QLatin1StringView(part)); };
    if (wanted("sqlite"))
        runLoad("sqlite", folder.filePath(QStringLiteral("load.db")), certificate, Connections::KeptOpen);
    if (wanted("sqlite_newconn"))
        runLoad("sqlite_newconn", folder.filePath(QStringLiteral("load-newconn.db")), certificate,
                Connections::NewResumed);
    if (wanted("sqlite_newconn_full"))
        runLoad("sqlite_newconn_full", folder.filePath(QStringLiteral("load-newconn-full.db")), certificate,
                Connections::NewFull);
    if (wanted("first_sync"))
        runFirstSync(QStringLiteral("sqlite"), folder.filePath(QStringLiteral("large.db")), certificate);
    if (wanted("hostile"))
        runHostileBodies(folder.filePath(QStringLiteral("hostile.db")), certificate);

    if (!wanted("postgres") && !wanted("postgres_newconn") && !wanted("postgres_2proc") &&
        !wanted("first_sync_postgres"))
        return 0;
    if (PostgresInstance::binaryFolder().isEmpty()) {
        std::fprintf(stderr, "PostgreSQL is not installed: no PostgreSQL figures\n");
        return 0;
    }
    PostgresInstance postgres;
    if (!postgres.error().isEmpty()) {
        std::fprintf(stderr, "PostgreSQL did not start: %s\n", qPrintable(postgres.error()));
        return 0;
    }
    if (wanted("postgres"))
        runLoad("postgres", postgres.createDatabase(QStringLiteral("load")), certificate, Connections::KeptOpen);
    if (wanted("postgres_newconn"))
        runLoad("postgres_newconn", postgres.createDatabase(QStringLiteral("load_newconn")), certificate,
                Connections::NewResumed);
    if (wanted("postgres_2proc"))
        runLoad("postgres_2proc", postgres.createDatabase(QStringLiteral("load_2proc")), certificate,
                Connections::KeptOpen, 2);
    if (wanted("first_sync_postgres"))
        runFirstSync(QStringLiteral("postgres"), postgres.createDatabase(QStringLiteral("large")), certificate);
    return 0;
}
