// Speed of CSV import and export: a 10,000-row file with 50 categories imported into an empty
// vault, in the own format and as Bitwarden's export of the same logins (medians of three runs
// each, taken in turn), the vault exported to CSV text, 50,000 Bitwarden rows into a vault of
// 10,000 with the interface thread's longest stall, and the import's reader alone on a 20 MiB file.
#include "store/database_helper.h"
#include "test_context.h"
#include "transfer/csv_reader.h"
#include "transfer/export_service.h"
#include "transfer/import_service.h"
#include "ui_stall_meter.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace {

void print(const char* name, double value, const char* unit)
{
    std::printf("bench %s %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

VaultKey benchKey()
{
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return VaultKey(bytes);
}

// Rows like a browser's password export: a quoted note now and then, a category on most rows.
QByteArray sampleCsv(int rows, int categories)
{
    QByteArray csv = "site,url,username,password,notes,category\n";
    for (int i = 0; i < rows; ++i) {
        const QByteArray n = QByteArray::number(i);
        csv += "sitio" + n + ".example.com,https://sitio" + n + ".example.com/login,usuario" + n +
               "@correo.es,Contra$eña-" + n + "-x9!,";
        if (i % 4 == 0)
            csv += "\"Nota con coma, y \"\"comillas\"\"\nen dos líneas\"";
        csv += ",";
        if (i % 10 != 0)
            csv += "Categoría " + QByteArray::number(i % categories);
        csv += "\n";
    }
    return csv;
}

// The same logins as Bitwarden writes them: its own columns, the category as the folder, and a
// one-time secret on every twentieth login.
QByteArray sampleBitwardenCsv(int rows, int categories)
{
    QByteArray csv = "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,"
                     "login_totp\n";
    for (int i = 0; i < rows; ++i) {
        const QByteArray n = QByteArray::number(i);
        if (i % 10 != 0)
            csv += "Categoría " + QByteArray::number(i % categories);
        csv += ",,login,sitio" + n + ".example.com,";
        if (i % 4 == 0)
            csv += "\"Nota con coma, y \"\"comillas\"\"\nen dos líneas\"";
        csv += ",,0,https://sitio" + n + ".example.com/login,usuario" + n + "@correo.es,Contra$eña-" + n + "-x9!,";
        if (i % 20 == 0)
            csv += "JBSWY3DPEHPK3PXP";
        csv += "\n";
    }
    return csv;
}

// Imports the file into a new, empty vault; the time in milliseconds, or a negative number when
// not every row was stored.
double timedImport(const QByteArray& contents, const VaultKey& key)
{
    TestContext test;
    const QString path = QDir(test.folder()).filePath(QStringLiteral("import.csv"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) < 0)
        return -1;
    file.close();
    waitFor(test->database().open());
    CsvImportService importer(test.context());
    QElapsedTimer timer;
    timer.start();
    const ImportResult result = waitFor(importer.importPasswordsFromCsv(path, key), 600000);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (result.successCount != 10000 || !result.errors.isEmpty()) {
        std::fprintf(stderr, "import stored %d of 10000 entries\n", result.successCount);
        return -1;
    }
    return ms;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const VaultKey key = benchKey();

    {
        const QByteArray own = sampleCsv(10000, 50);
        const QByteArray bitwarden = sampleBitwardenCsv(10000, 50);
        std::vector<double> ownRuns;
        std::vector<double> foreignRuns;
        for (int round = 0; round < 3; ++round) {
            ownRuns.push_back(timedImport(own, key));
            foreignRuns.push_back(timedImport(bitwarden, key));
            if (ownRuns.back() < 0 || foreignRuns.back() < 0)
                return 1;
        }
        print("import_10k_ms", median(ownRuns), "ms");
        print("import_foreign_10k_ms", median(foreignRuns), "ms");
        print("import_foreign_ratio", median(foreignRuns) / median(ownRuns), "x");
    }

    {
        TestContext test;
        waitFor(test->database().open());
        CsvImportService importer(test.context());
        const QString path = QDir(test.folder()).filePath(QStringLiteral("import.csv"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(sampleCsv(10000, 50)) < 0)
            return 1;
        file.close();
        if (waitFor(importer.importPasswordsFromCsv(path, key), 600000).successCount != 10000)
            return 1;
        QElapsedTimer timer;

        // The median of five exports: one run swings with the machine's load.
        ExportService exporter(test.context());
        std::vector<double> exports;
        for (int round = 0; round < 5; ++round) {
            timer.restart();
            const QString csv = waitFor(exporter.createCsvExport(key), 600000);
            exports.push_back(timer.nsecsElapsed() / 1e6);
            if (csv.count(QStringLiteral("\r\n")) < 10000)
                return 1;
        }
        std::sort(exports.begin(), exports.end());
        print("export_10k_ms", exports[exports.size() / 2], "ms");
    }

    {
        // 50,000 foreign rows into a vault of 10,000 entries (so the duplicate check has a vault to
        // read): the time, and the longest the interface thread goes unanswered, by a 1 ms timer.
        TestContext test;
        waitFor(test->database().open());
        CsvImportService importer(test.context());
        const QString seed = QDir(test.folder()).filePath(QStringLiteral("seed.csv"));
        const QString big = QDir(test.folder()).filePath(QStringLiteral("bitwarden.csv"));
        QFile seedFile(seed);
        QFile bigFile(big);
        if (!seedFile.open(QIODevice::WriteOnly) || seedFile.write(sampleCsv(10000, 50)) < 0 ||
            !bigFile.open(QIODevice::WriteOnly) || bigFile.write(sampleBitwardenCsv(50000, 50)) < 0)
            return 1;
        seedFile.close();
        bigFile.close();
        if (waitFor(importer.importPasswordsFromCsv(seed, key), 600000).successCount != 10000)
            return 1;

        UiStallMeter stalls;
        stalls.start();
        QElapsedTimer timer;
        timer.start();
        const ImportResult result = waitFor(importer.importPasswordsFromCsv(big, key), 600000);
        stalls.stop();
        print("import_foreign_50k_ms", timer.nsecsElapsed() / 1e6, "ms");
        print("import_foreign_50k_ui_stall_max_ms", stalls.longestMs(), "ms");
        print("import_foreign_50k_ui_stall_own_work_ms", stalls.ownWorkMs(), "ms");
        // The first 10,000 rows are the seed's logins again: duplicates, not stored twice.
        if (result.successCount != 40000 || result.duplicateCount != 10000) {
            std::fprintf(stderr, "foreign import stored %d, %d duplicates\n", result.successCount,
                         result.duplicateCount);
            return 1;
        }
    }

    {
        QByteArray bytes = sampleCsv(1, 1);
        while (bytes.size() < 20 * 1024 * 1024)
            bytes += sampleCsv(5000, 50).mid(43); // without its header
        const QString text = QString::fromUtf8(bytes);
        const double mib = bytes.size() / (1024.0 * 1024.0);
        double bestSeconds = 1e9;
        qsizetype records = 0;
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            const CsvTable table = CsvReader::read(text);
            bestSeconds = std::min(bestSeconds, timer.nsecsElapsed() / 1e9);
            records = table.recordCount();
        }
        print("csv_parse_mib_per_s", mib / bestSeconds, "MiB/s");
        if (records < 100000)
            return 1;
    }
    return 0;
}
