// Cloud sync speed: signing a 1 MiB body, and one synchronisation of a vault that sends 10,000
// local changes to a local HTTPS peer, merges 10,000 server changes and reloads the decrypted,
// sorted list as the home screen does. Prints "bench <name> <value> <unit>" lines.
#include "https_peer.h"
#include "test_context.h"

#include "crypto/crypto_service.h"
#include "protocol/api_protocol.h"
#include "store/database_helper.h"
#include "sync/sync_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// Both sides use this count: the local vault and the server's reply each hold 10,000 records under
// different uuid prefixes, so syncRoundTrip() expects 2 * 10,000 = 20,000 rows after the merge.
constexpr int kChanges = 10000;
// entryChanges() encrypts these fields and syncRoundTrip() decrypts them, so both loops must keep
// using this one list.
const QStringList kSensitive{QStringLiteral("site"), QStringLiteral("username"), QStringLiteral("password"),
                             QStringLiteral("notes"), QStringLiteral("url")};

// Processor time of the whole process (all threads): on a busy machine the wall time of a run
// says more about the other processes than about this one.
double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void report(const char* name, double value, const char* unit)
{
    std::printf("bench %s %.1f %s\n", name, value, unit);
    // Flushed per line because qFatal() aborts the process, and figures still buffered for a pipe
    // would be lost.
    std::fflush(stdout);
}

VaultKey benchKey()
{
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(42);
    return VaultKey(bytes);
}

// Entry change records as another device would send them: every field encrypted.
QJsonArray entryChanges(const QString& prefix, const VaultKey& key)
{
    const CryptoService crypto;
    QJsonArray changes;
    for (int i = 0; i < kChanges; ++i) {
        QJsonObject change{{QStringLiteral("uuid"), QStringLiteral("%1-%2").arg(prefix).arg(i)}};
        // The two-argument arg() fills %1 and %2 in one pass and the next call fills %3, so record
        // 7 of "server" gets the site text "site server 7" before encryption.
        for (const QString& field : kSensitive)
            change.insert(field, crypto.encrypt(QStringLiteral("%1 %2 %3").arg(field, prefix).arg(i), key));
        change.insert(QStringLiteral("is_deleted"), false);
        change.insert(QStringLiteral("created_at"), QStringLiteral("2024-05-01T08:00:00.000Z"));
        change.insert(QStringLiteral("updated_at"), QStringLiteral("2024-05-01T08:00:00.000Z"));
        // No record names a category, which matches the empty category lists on both sides of the
        // exchange.
        change.insert(QStringLiteral("category_uuid"), QJsonValue::Null);
        changes.append(change);
    }
    return changes;
}

// Times 50 signatures one by one and takes the median, index 25 of the sorted times, so a few slow
// runs don't shift the figure.
double signRequestMicros()
{
    const QByteArray body(1024 * 1024, 'x');
    const QString timestamp = QStringLiteral("2024-05-01T08:30:00.250Z");
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QString signature = ApiProtocol::signature(QStringLiteral("token"), timestamp, body);
        times.push_back(double(timer.nsecsElapsed()) / 1e3);
        // Checked after the time is stored, so the check is not part of the figure.
        if (signature.size() != 44)
            qFatal("bad signature");
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Timing
{
    double wallMs = 0;
    double cpuMs = 0;
};

// One reply of the peer: a page of the server's changes that stands for its last change.
QByteArray pageBody(const QString& time, const QJsonArray& changes, bool more)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("new_sync_timestamp"), time},
                                     {QStringLiteral("password_changes"), changes},
                                     {QStringLiteral("category_changes"), QJsonArray()},
                                     {QStringLiteral("has_more"), more}})
        .toJson(QJsonDocument::Compact);
}

// The peer's replies, made before the clock starts: pages of the server's changes as the device
// asks for them, "has_more" until the last.
QList<QByteArray> replyPages(const QJsonArray& changes, int pageSize)
{
    QList<QByteArray> pages;
    for (qsizetype first = 0; first < changes.size(); first += pageSize) {
        QJsonArray page;
        for (qsizetype i = first; i < std::min<qsizetype>(changes.size(), first + pageSize); ++i)
            page.append(changes.at(i));
        pages.append(pageBody(QStringLiteral("t%1").arg(pages.size() + 1), page, first + pageSize < changes.size()));
    }
    return pages;
}

Timing syncRoundTrip()
{
    const VaultKey key = benchKey();
    HttpsPeer peer;
    TestContext tc(1.0, peer.contextAdjuster());
    DatabaseHelper& database = tc->database();
    // The local vault: 10,000 rows that have never been sent.
    waitFor(database.applyServerChanges(entryChanges(QStringLiteral("local"), key), {}), 600000);
    const QList<QByteArray> pages = replyPages(entryChanges(QStringLiteral("server"), key), SyncService::kBatchSize);
    // A device that sends its last changes after the server's last page gets an empty one.
    const QByteArray nothingMore = pageBody(QStringLiteral("t%1").arg(pages.size()), {}, false);
    qsizetype served = 0;
    peer.handler = [&](const HttpsPeer::Request&) {
        HttpsPeer::Reply reply;
        reply.body = served < pages.size() ? pages.at(served++) : nothingMore;
        return reply;
    };

    QElapsedTimer timer;
    const double cpuStart = cpuMs();
    timer.start();
    waitFor(SyncService::synchronize(tc.context(), QStringLiteral("token"), QStringLiteral("device")), 600000);
    const RecordList rows = waitFor(database.getAllPasswords(), 600000);
    const CryptoService crypto;
    std::vector<std::pair<QString, Record>> shown;
    shown.reserve(rows.size());
    for (Record row : rows) {
        for (const QString& field : kSensitive)
            row.insert(field, crypto.decrypt(row.value(field).toString(), key));
        shown.emplace_back(row.value(QStringLiteral("site")).toString().toLower(), std::move(row));
    }
    std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const Timing timing{double(timer.nsecsElapsed()) / 1e6, cpuMs() - cpuStart};

    qsizetype sent = 0;
    for (const HttpsPeer::Request& request : std::as_const(peer.requests))
        sent +=
            QJsonDocument::fromJson(request.body).object().value(QStringLiteral("password_changes")).toArray().size();
    if (shown.size() != 2 * kChanges || sent != kChanges || served != pages.size())
        qFatal("the synchronisation did not send and merge every change");
    return timing;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    report("sign_request_us", signRequestMicros(), "us");
    const Timing roundTrip = syncRoundTrip();
    report("sync_roundtrip_10k_ms", roundTrip.wallMs, "ms");
    report("sync_roundtrip_10k_cpu_ms", roundTrip.cpuMs, "ms");
    return 0;
}
