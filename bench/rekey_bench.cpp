// The change of master password on a vault of 10,000 entries and 100 categories, key derivation
// left out: the move of every field to the new key in one committed transaction, and the walk
// through the whole vault in pages of re-encrypted change records that the cloud takes first.
// Prints "bench <name> <value> <unit>" lines: the median of several runs, each on a fresh copy of
// the same vault, with the process's CPU time beside it (the wall time of a busy machine says
// little on its own).
//
// The files go below the current folder (not /tmp, which may live in memory), so the syncs are real.
#include "protocol/clock.h"
#include "protocol/random_source.h"
#include "store/database_helper.h"

#include "bench_report.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr int kEntries = 10000;
constexpr int kCategories = 100;
constexpr int kRuns = 7;
constexpr int kPageSize = 1000; // as the cloud upload asks for them

// Runs `prepare` (untimed) and then `work` (timed) `kRuns` times; the run of median wall time.
Timing median(const std::function<void(int)>& prepare, const std::function<void(int)>& work)
{
    std::vector<Timing> timings;
    for (int run = 0; run < kRuns; ++run) {
        prepare(run);
        QElapsedTimer timer;
        const double cpuStart = processCpuMs();
        timer.start();
        work(run);
        timings.push_back({double(timer.nsecsElapsed()) / 1e6, processCpuMs() - cpuStart});
    }
    std::sort(timings.begin(), timings.end(), [](const Timing& a, const Timing& b) { return a.wallMs < b.wallMs; });
    return timings[timings.size() / 2];
}

VaultKey keyFromSeed(std::uint8_t seed)
{
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(seed + i * 7);
    return VaultKey(bytes);
}

// A text of `length` characters, different for every `i`.
QString text(const QString& prefix, int i, int length)
{
    QString value = prefix + QString::number(i) + u' ';
    static const QString filler = u"abcdefghijkl mnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 ñáéíóú"_s;
    while (value.size() < length)
        value += filler.mid((i + int(value.size())) % filler.size(), 1);
    return value.left(length);
}

// The texts of a vault a person keeps: a site name and an address, a user name, a generated
// password, notes on a third of the entries (some of them long).
QVariantMap entryValues(int i, qint64 categoryId)
{
    QVariantMap values{{u"site"_s, text(u"Sitio"_s, i, 12 + i % 20)},
                       {u"username"_s, text(u"usuario"_s, i, 15 + i % 15)},
                       {u"password"_s, text(u"P#"_s, i * 31, 16 + i % 9)},
                       {u"url"_s, u"https://www.sitio-%1.example/cuenta/acceso"_s.arg(i)},
                       {u"category_id"_s, categoryId}};
    if (i % 3 == 0)
        values.insert(u"notes"_s, text(u"Nota"_s, i, i % 2 == 0 ? 80 : 400));
    return values;
}

// The vault every run copies: the file alone, its log folded in as the store closed it.
QString makeVault(const QString& folder, const VaultKey& key)
{
    DatabaseHelper vault(folder, systemClock(), systemRandom());
    vault.open().waitForFinished();
    std::vector<qint64> categoryIds;
    for (int i = 0; i < kCategories; ++i)
        categoryIds.push_back(vault.addCategory(text(u"Categoría"_s, i, 14), key).result());
    std::vector<QFuture<qint64>> adds;
    adds.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i)
        adds.push_back(vault.addPassword(entryValues(i, categoryIds[std::size_t(i % kCategories)]), key));
    for (QFuture<qint64>& add : adds)
        add.result();
    // A few deleted rows, as any vault in use has.
    for (int id = 1; id <= kEntries; id += 101)
        vault.deletePassword(id).result();
    vault.saveKeyRecord(KeyRecord{u"c2FsLWFudGlndWE="_s, u"aGFzaC1hbnRpZ3Vh"_s, 1, u"token"_s}).waitForFinished();
    return vault.databasePath();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QDir::current().filePath(u"rekey_bench-XXXXXX"_s));
    if (!dir.isValid())
        return 1;
    const VaultKey oldKey = keyFromSeed(1);
    const VaultKey newKey = keyFromSeed(2);
    const KeyRecord newRecord{u"c2FsLW51ZXZh"_s, u"aGFzaC1udWV2YQ=="_s, 2, u"token-nuevo"_s};
    const QString source = makeVault(QDir(dir.path()).filePath(u"source"_s), oldKey);

    // Each run on a fresh copy, opened before the clock starts.
    std::unique_ptr<DatabaseHelper> vault;
    int copies = 0;
    auto freshCopy = [&](int) {
        vault.reset();
        const QString folder = QDir(dir.path()).filePath(u"copy-%1"_s.arg(++copies));
        QDir().mkpath(folder);
        QFile::copy(source, QDir(folder).filePath(u"passwords.db"_s));
        vault = std::make_unique<DatabaseHelper>(folder, systemClock(), systemRandom());
        vault->open().waitForFinished();
    };

    // Without a cloud every row becomes a change to send: the larger of the two moves.
    reportMs("rekey_10k_ms", median(freshCopy, [&](int) {
                 vault->rekey(oldKey, newKey, newRecord, VaultRekeyer::Changes::MarkAll).waitForFinished();
             }));

    qint64 rows = 0;
    reportMs("rekey_10k_page_ms", median(freshCopy, [&](int) {
                 rows = 0;
                 RekeyCursor cursor;
                 for (bool done = false; !done;) {
                     const RekeyedPage page = vault->reencryptedPage(oldKey, newKey, cursor, kPageSize).result();
                     rows += page.passwordChanges.size() + page.categoryChanges.size();
                     cursor = page.next;
                     done = page.done;
                 }
             }));
    vault.reset();
    return rows == kEntries + kCategories ? 0 : 1;
}
