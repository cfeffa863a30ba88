// A process killed in the middle of large merges leaves a consistent file holding each merge
// phase whole or not at all, and every merge it had completed; killed in the middle of queued
// writes that share commits, it keeps every write whose future had completed.
#include "store_test_util.h"

#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {
constexpr int kCategoriesPerMerge = 20;
constexpr int kEntriesPerMerge = 3000;
constexpr int kQueuedAdds = 64;

// Runs the child with `args` until `delayMs` after it is ready, kills it (SIGKILL: no chance to
// clean up) and gives what it printed after "ready".
QByteArray runChildAndKill(const QStringList& args, int delayMs)
{
    QProcess child;
    child.start(QStringLiteral(STORE_MERGE_CHILD), args);
    if (!child.waitForStarted())
        throw std::runtime_error("the child did not start");
    while (!child.canReadLine()) {
        if (!child.waitForReadyRead(30000))
            throw std::runtime_error("the child never got ready: " + child.readAllStandardError().toStdString());
    }
    if (child.readLine().trimmed() != "ready")
        throw std::runtime_error("the child did not say it was ready");
    QThread::msleep(delayMs);
    child.kill();
    if (!child.waitForFinished(30000))
        throw std::runtime_error("the child did not end");
    return child.readAllStandardOutput();
}
} // namespace

class CrashTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedMergeLeavesWholePhases();
    void killedGroupedWritesKeepEveryReportedWrite();
};

void CrashTest::killedMergeLeavesWholePhases()
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(u"passwords.db"_s);
    int completed = 0;     // merges the children reported as done
    int betweenPhases = 0; // kills that found categories committed and entries not

    // Kill moments spread over lookups, statements, commits and the gaps between merges.
    for (const int delayMs : {0, 20, 50, 90, 140, 200, 280, 380, 500, 650}) {
        const QByteArray output = runChildAndKill(
            {dir.path(), u"merge"_s, QString::number(kCategoriesPerMerge), QString::number(kEntriesPerMerge)}, delayMs);
        completed += int(output.count("merged "));

        QCOMPARE(sqlite3(path, u"PRAGMA integrity_check;"_s), u"ok"_s);
        const int categories = sqlite3(path, u"SELECT count(*) FROM categories;"_s).toInt();
        const int entries = sqlite3(path, u"SELECT count(*) FROM passwords;"_s).toInt();
        QCOMPARE(categories % kCategoriesPerMerge, 0);
        QCOMPARE(entries % kEntriesPerMerge, 0);
        const int categoryPhases = categories / kCategoriesPerMerge;
        const int entryPhases = entries / kEntriesPerMerge;
        // Only the merge running at the kill may have its categories without its entries.
        const int unmatched = categoryPhases - entryPhases;
        QVERIFY(unmatched == betweenPhases || unmatched == betweenPhases + 1);
        betweenPhases = unmatched;
        QVERIFY2(entryPhases >= completed, "a merge reported as done was lost");
        QCOMPARE(sqlite3(path, u"SELECT count(*) FROM passwords WHERE category_id IS NULL "
                               "OR category_id NOT IN (SELECT id FROM categories);"_s),
                 u"0"_s);
    }
    QVERIFY(completed > 0);
    qInfo("%d merges completed; %d kills left categories without their entries", completed, betweenPhases);

    // The store opens the file again and goes on.
    DatabaseHelper db(dir.path(), systemClock(), systemRandom());
    const int entries = sqlite3(path, u"SELECT count(*) FROM passwords;"_s).toInt();
    QCOMPARE(int(waitFor(db.getAllPasswords()).size()), entries);
}

void CrashTest::killedGroupedWritesKeepEveryReportedWrite()
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(u"passwords.db"_s);
    qsizetype reported = 0;
    for (const int delayMs : {0, 15, 40, 80, 150, 250}) {
        const QByteArray output = runChildAndKill({dir.path(), u"adds"_s, QString::number(kQueuedAdds)}, delayMs);

        QCOMPARE(sqlite3(path, u"PRAGMA integrity_check;"_s), u"ok"_s);
        QSet<qint64> stored;
        for (const QString& id : sqlite3(path, u"SELECT id FROM passwords;"_s).split(u'\n', Qt::SkipEmptyParts))
            stored.insert(id.toLongLong());
        for (const QByteArray& line : output.split('\n')) {
            if (!line.startsWith("added "))
                continue;
            ++reported;
            const qint64 id = line.mid(6).toLongLong();
            QVERIFY2(stored.contains(id), qPrintable(u"entry %1 was reported as added and is gone"_s.arg(id)));
        }
    }
    QVERIFY(reported > 0);
    qInfo("%lld writes reported as done, all of them kept", static_cast<long long>(reported));
}

QTEST_GUILESS_MAIN(CrashTest)
#include "crash_test.moc"
