// A large vault restored on a new computer through the real server, with the program's own cloud
// code: computer A adds 100,000 entries (in 20 categories) through its vault database and sends
// them up; computer B restores the vault and runs its first synchronisation, then changes one entry
// and synchronises; A synchronises and gets the change. Prints the times, the processor time and
// the peak memory of the server process and of this one (the client) during the restore (on a
// busy machine the wall times say more about the other processes), on SQLite and, when it is
// installed, on PostgreSQL.

#include "computer.h"
#include "process_figures.h"
#include "server_fixture.h"

#include "crypto/crypto_service.h"
#include "store/database_helper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>

#include <malloc.h>

namespace {

constexpr int kEntries = 100000;
constexpr int kCategories = 20;
// Additions queued at once: enough to share commits, few enough to keep their values small.
constexpr int kAddBatch = 2000;
// A synchronisation of the whole vault takes minutes on a slow disk.
constexpr int kSyncTimeoutMs = 30 * 60 * 1000;
const QString kPassword = QStringLiteral("contraseña maestra");

void report(const QByteArray& name, double value, const char* unit)
{
    std::printf("bench %s %.1f %s\n", name.constData(), value, unit);
    std::fflush(stdout);
}

// Starts a new peak: the kernel sets the process's VmHWM back to its present size.
bool resetPeak(qint64 pid)
{
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

QVariantMap entry(const QString& site, int i, const QVariant& category)
{
    return {{QStringLiteral("site"), site},
            {QStringLiteral("username"), QStringLiteral("usuario%1@ejemplo.org").arg(i)},
            {QStringLiteral("password"), QStringLiteral("clave-%1-ñandú-%2").arg(i).arg(i * 7919 % 100003)},
            {QStringLiteral("notes"), i % 4 == 0 ? QStringLiteral("nota de la entrada %1").arg(i) : QString()},
            {QStringLiteral("url"), QStringLiteral("https://sitio%1.ejemplo.org/entrar").arg(i)},
            {QStringLiteral("category_id"), category}};
}

// The live entry with that site (empty when there is none).
Record findEntry(Computer& computer, const QString& site)
{
    for (const Record& row : ::waitFor(computer.database().getAllPasswords(), 600000)) {
        if (CryptoService().decrypt(row.value(QStringLiteral("site")).toString(), computer.key) == site)
            return row;
    }
    return {};
}

// Times a step in milliseconds of wall time.
template <typename Step> double timed(Step step)
{
    QElapsedTimer timer;
    timer.start();
    step();
    return double(timer.nsecsElapsed()) / 1e6;
}

bool run(ServerFixture::Backend backend, const QByteArray& suffix)
{
    ServerFixture server(backend);
    if (!server.setUp()) {
        std::fprintf(stderr, "the server did not start: %s\n", qPrintable(server.problem()));
        return false;
    }
    const qint64 serverPid = server.server().processId();
    const QString token = server.createAccount();
    const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");

    Computer a(QStringLiteral("bench-a"), server);
    a.createVault(token, salt, CryptoService::deriveKeyBlocking(kPassword, salt));
    QList<qint64> categories;
    for (int i = 0; i < kCategories; ++i)
        categories.append(::waitFor(a.database().addCategory(QStringLiteral("categoría %1").arg(i), a.key)));
    const double addMs = timed([&] {
        for (int first = 0; first < kEntries; first += kAddBatch) {
            QList<QFuture<qint64>> adding;
            for (int i = first; i < std::min(first + kAddBatch, kEntries); ++i)
                adding.append(a.database().addPassword(
                    entry(QStringLiteral("sitio %1").arg(i), i, categories.at(i % kCategories)), a.key));
            for (QFuture<qint64>& added : adding)
                ::waitFor(added, 600000);
        }
    });
    report("restore_100k_add_ms" + suffix, addMs, "ms");
    report("restore_100k_upload_ms" + suffix, timed([&] { a.sync(token, kSyncTimeoutMs); }), "ms");
    report("restore_100k_server_upload_peak_mib" + suffix, processMemoryMib(serverPid, "VmHWM"), "MiB");

    // The restore phase: both peaks start from the present size, this process's after handing
    // back what earlier steps freed.
    const qint64 self = QCoreApplication::applicationPid();
    malloc_trim(0);
    const double clientBefore = processMemoryMib(self, "VmRSS");
    const bool peaksReset = resetPeak(self) && resetPeak(serverPid);
    if (!peaksReset)
        std::fprintf(stderr, "could not reset the peak memory: the peaks below cover the whole run\n");
    const double clientCpu = processCpuMs(self);
    const double serverCpu = processCpuMs(serverPid);
    Computer b(QStringLiteral("bench-b"), server);
    double firstSyncMs = 0;
    double clientPeak = 0;
    double firstSyncGrowth = 0;
    const double restoreMs = timed([&] {
        b.restoreVault(token, kPassword);
        // The key derivation takes Argon2id's 64 MiB and gives them back; the synchronisation's
        // own peak is measured apart.
        clientPeak = processMemoryMib(self, "VmHWM");
        const double restored = processMemoryMib(self, "VmRSS");
        resetPeak(self);
        firstSyncMs = timed([&] { b.sync(token, kSyncTimeoutMs); });
        clientPeak = std::max(clientPeak, processMemoryMib(self, "VmHWM"));
        firstSyncGrowth = processMemoryMib(self, "VmHWM") - restored;
    });
    report("restore_100k_ms" + suffix, restoreMs, "ms");
    report("restore_100k_first_sync_ms" + suffix, firstSyncMs, "ms");
    report("restore_100k_client_cpu_ms" + suffix, processCpuMs(self) - clientCpu, "ms");
    report("restore_100k_server_cpu_ms" + suffix, processCpuMs(serverPid) - serverCpu, "ms");
    report("restore_100k_server_peak_mib" + suffix, processMemoryMib(serverPid, "VmHWM"), "MiB");
    report("restore_100k_client_peak_mib" + suffix, clientPeak, "MiB");
    report("restore_100k_client_growth_mib" + suffix, clientPeak - clientBefore, "MiB");
    report("restore_100k_first_sync_client_growth_mib" + suffix, firstSyncGrowth, "MiB");
    if (::waitFor(b.database().getAllPasswords(), 600000).size() != kEntries)
        qFatal("the restored vault does not hold every entry");

    // One entry changed on the new computer, in the category it had.
    const Record changed = findEntry(b, QStringLiteral("sitio 4242"));
    ::waitFor(b.database().updatePassword(
        changed.value(QStringLiteral("id")).toLongLong(),
        entry(QStringLiteral("sitio 4242 cambiado"), 4242, changed.value(QStringLiteral("category_id"))), b.key));
    report("restore_100k_change_sync_ms" + suffix, timed([&] { b.sync(token, kSyncTimeoutMs); }), "ms");
    report("restore_100k_receive_change_ms" + suffix, timed([&] { a.sync(token, kSyncTimeoutMs); }), "ms");
    if (findEntry(a, QStringLiteral("sitio 4242 cambiado")).isEmpty())
        qFatal("the first computer did not get the change");
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (!run(ServerFixture::Backend::Sqlite, QByteArray()))
        return 1;
    if (PostgresInstance::binaryFolder().isEmpty()) {
        std::fprintf(stderr, "PostgreSQL is not installed: no PostgreSQL figures\n");
        return 0;
    }
    return run(ServerFixture::Backend::Postgres, "_postgres") ? 0 : 1;
}
