// Vault store speed on a vault of 10,000 entries and 100 categories, and the cost of the two
// durable journal modes. Prints "bench <name> <value> <unit>" lines.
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
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include <sys/resource.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int kEntries = 10000;
constexpr int kCategories = 100;

Timing measure(const std::function<void()>& work)
{
    QElapsedTimer timer;
    const double cpuStart = processCpuMs();
    timer.start();
    work();
    return {double(timer.nsecsElapsed()) / 1e6, processCpuMs() - cpuStart};
}

// `untimed`, when given, runs before each run, off the clock.
Timing median(int runs, const std::function<void()>& work, const std::function<void()>& untimed = {})
{
    std::vector<Timing> timings;
    for (int i = 0; i < runs; ++i) {
        if (untimed)
            untimed();
        timings.push_back(measure(work));
    }
    std::sort(timings.begin(), timings.end(), [](const Timing& a, const Timing& b) { return a.wallMs < b.wallMs; });
    return timings[timings.size() / 2];
}

double elapsedMs(const std::function<void()>& work)
{
    return measure(work).wallMs;
}

VaultKey benchKey()
{
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(i * 7 + 1);
    return VaultKey(bytes);
}

QJsonArray toJsonArray(const QList<OrderedJson>& records)
{
    QJsonArray array;
    for (const OrderedJson& record : records)
        array.append(record.toJsonValue());
    return array;
}

QString sqlText(const QJsonValue& value)
{
    if (value.isNull())
        return u"NULL"_s;
    if (value.isDouble())
        return QString::number(qint64(value.toDouble()));
    return u"'"_s + value.toString().replace(u"'"_s, u"''"_s) + u"'"_s;
}

// Single-row commits and one 10,000-row transaction with a journal mode, synchronous=FULL.
void measureJournal(const QString& folder, const QString& mode, const char* commitsName, const char* batchName)
{
    const QString path = QDir(folder).filePath(u"journal-%1.db"_s.arg(mode));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, mode);
        db.setDatabaseName(path);
        db.open();
        QSqlQuery query(db);
        query.exec(u"PRAGMA journal_mode=%1"_s.arg(mode));
        query.exec(u"PRAGMA synchronous=FULL"_s);
        query.exec(u"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL UNIQUE, a TEXT, b TEXT, "
                   "c TEXT, d TEXT, e TEXT)"_s);
        const QString text(90, u'x');
        QSqlQuery insert(db);
        insert.prepare(u"INSERT INTO t (uuid, a, b, c, d, e) VALUES (?, ?, ?, ?, ?, ?)"_s);
        int serial = 0;
        auto insertRow = [&] {
            insert.bindValue(0, QString::number(++serial));
            for (int i = 1; i <= 5; ++i)
                insert.bindValue(i, text);
            insert.exec();
        };
        constexpr int kCommits = 500;
        const double commitsMs = elapsedMs([&] {
            for (int i = 0; i < kCommits; ++i)
                insertRow(); // autocommit: one durable transaction each
        });
        report(commitsName, kCommits / (commitsMs / 1000.0), "commits/s");
        report(batchName, elapsedMs([&] {
                   query.exec(u"BEGIN IMMEDIATE"_s);
                   for (int i = 0; i < kEntries; ++i)
                       insertRow();
                   query.exec(u"COMMIT"_s);
               }),
               "ms");
    }
    QSqlDatabase::removeDatabase(mode);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QDir::current().filePath(u"store_bench-XXXXXX"_s));
    if (!dir.isValid())
        return 1;
    const VaultKey key = benchKey();

    DatabaseHelper vault(QDir(dir.path()).filePath(u"vault"_s), systemClock(), systemRandom());
    vault.open().waitForFinished();
    std::vector<qint64> categoryIds;
    for (int i = 0; i < kCategories; ++i)
        categoryIds.push_back(vault.addCategory(u"Categoría %1"_s.arg(i), key).result());

    auto entryValues = [&](int i) {
        return QVariantMap{{u"site"_s, u"sitio-%1.example"_s.arg(i)},
                           {u"username"_s, u"usuario%1@correo.example"_s.arg(i)},
                           {u"password"_s, u"Cl4ve-segura-%1"_s.arg(i)},
                           {u"notes"_s, u"notas de la entrada %1"_s.arg(i)},
                           {u"url"_s, u"https://sitio-%1.example/login"_s.arg(i)},
                           {u"category_id"_s, categoryIds[std::size_t(i % kCategories)]}};
    };
    // One at a time, each awaited before the next is handed over: a disk sync per entry. A tenth of
    // the vault is enough for a steady figure.
    constexpr int kAwaitedAdds = kEntries / 10;
    const double awaitedMs = elapsedMs([&] {
        for (int i = 0; i < kAwaitedAdds; ++i)
            vault.addPassword(entryValues(i), key).result();
    });
    report("add_entries_per_s", kAwaitedAdds / (awaitedMs / 1000.0), "entries/s");
    // The rest handed over at once, as a caller that does not wait between entries: queued writes
    // share their commits.
    const double queuedMs = elapsedMs([&] {
        std::vector<QFuture<qint64>> adds;
        adds.reserve(kEntries - kAwaitedAdds);
        for (int i = kAwaitedAdds; i < kEntries; ++i)
            adds.push_back(vault.addPassword(entryValues(i), key));
        for (QFuture<qint64>& add : adds)
            add.result();
    });
    report("add_entries_queued_per_s", (kEntries - kAwaitedAdds) / (queuedMs / 1000.0), "entries/s");

    // The results are kept: freeing 10,000 records is the caller's cost, later. Each read then builds
    // its records in memory the process has never touched, and on some machines (virtual ones) the
    // first touch of a page costs more than the read itself.
    std::vector<RecordList> records;
    reportMs("get_all_10k_ms", median(7, [&] { records.push_back(vault.getAllPasswords().result()); }));
    std::vector<QList<OrderedJson>> changes;
    reportMs("changes_since_10k_ms",
             median(7, [&] { changes.push_back(vault.getPasswordChangesSince(QString()).result()); }));
    records.clear();
    changes.clear();
    // "_warm": the same reads into memory the process freed before (the previous result is let go
    // off the clock), as for a caller that reads again after it is done with a result.
    RecordList lastRecords;
    reportMs("get_all_10k_warm_ms",
             median(
                 7, [&] { lastRecords = vault.getAllPasswords().result(); }, [&] { lastRecords = {}; }));
    QList<OrderedJson> lastChanges;
    reportMs(
        "changes_since_10k_warm_ms",
        median(
            7, [&] { lastChanges = vault.getPasswordChangesSince(QString()).result(); }, [&] { lastChanges = {}; }));
    lastRecords = {};
    lastChanges = {};

    const QJsonArray entryChanges = toJsonArray(vault.getPasswordChangesSince(QString()).result());
    const QJsonArray categoryChanges = toJsonArray(vault.getCategoryChangesSince(QString()).result());
    int round = 0;
    reportMs("merge_10k_new_ms", median(3, [&] {
                 // A new vault each time; opening it is part of the run but costs a few milliseconds.
                 DatabaseHelper fresh(QDir(dir.path()).filePath(u"merge-%1"_s.arg(++round)), systemClock(),
                                      systemRandom());
                 fresh.applyServerChanges(entryChanges, categoryChanges).waitForFinished();
             }));

    // The floor: the same rows through the sqlite3 command in one transaction, into a new vault
    // file that already holds the categories (same journal mode and sync level as the store).
    {
        const QString folder = QDir(dir.path()).filePath(u"reference"_s);
        {
            DatabaseHelper reference(folder, systemClock(), systemRandom());
            reference.applyServerChanges({}, categoryChanges).waitForFinished();
        }
        QString script = u"PRAGMA synchronous=FULL;\nBEGIN IMMEDIATE;\n"_s;
        for (const QJsonValue& value : entryChanges) {
            const QJsonObject change = value.toObject();
            script += u"INSERT INTO passwords (uuid, category_id, site, username, password, notes, url, is_deleted, "
                      "created_at, updated_at) VALUES (%1, (SELECT id FROM categories WHERE uuid = %2), %3, %4, %5, "
                      "%6, %7, 0, %8, %9);\n"_s.arg(sqlText(change[u"uuid"_s]), sqlText(change[u"category_uuid"_s]),
                                                    sqlText(change[u"site"_s]), sqlText(change[u"username"_s]),
                                                    sqlText(change[u"password"_s]), sqlText(change[u"notes"_s]),
                                                    sqlText(change[u"url"_s]), sqlText(change[u"created_at"_s]),
                                                    sqlText(change[u"updated_at"_s]));
        }
        script += u"COMMIT;\n"_s;
        const QByteArray input = script.toUtf8();
        const QString path = QDir(folder).filePath(u"passwords.db"_s);
        QProcess sqlite;
        const double ms = elapsedMs([&] {
            sqlite.start(u"sqlite3"_s, {u"-bail"_s, path});
            sqlite.write(input);
            sqlite.closeWriteChannel();
            sqlite.waitForFinished(120000);
        });
        if (sqlite.exitCode() != 0)
            std::fprintf(stderr, "sqlite3: %s\n", sqlite.readAllStandardError().constData());
        report("sqlite3_ref_insert_10k_ms", ms, "ms");
        // The command's own CPU time, as the kernel counted it for the child.
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        report("sqlite3_ref_insert_10k_cpu_ms",
               double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3,
               "ms");
    }

    measureJournal(dir.path(), u"WAL"_s, "durability_wal_full_commits_per_s", "durability_wal_full_insert_10k_ms");
    measureJournal(dir.path(), u"DELETE"_s, "durability_rollback_full_commits_per_s",
                   "durability_rollback_full_insert_10k_ms");
    return 0;
}
