// A process killed in the middle of large merges leaves a consistent file holding each merge
// phase whole or not at all, and every merge it had completed.
#include "store_test_util.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {
constexpr int kCategoriesPerMerge = 20;
constexpr int kEntriesPerMerge = 3000;
} // namespace

class CrashTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedMergeLeavesWholePhases();
};

void CrashTest::killedMergeLeavesWholePhases()
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(u"passwords.db"_s);
    int completed = 0;     // merges the children reported as done
    int betweenPhases = 0; // kills that found categories committed and entries not

    // Kill moments spread over lookups, statements, commits and the gaps between merges.
    for (const int delayMs : {0, 20, 50, 90, 140, 200, 280, 380, 500, 650}) {
        QProcess child;
        child.start(QStringLiteral(STORE_MERGE_CHILD),
                    {dir.path(), QString::number(kCategoriesPerMerge), QString::number(kEntriesPerMerge)});
        QVERIFY(child.waitForStarted());
        while (!child.canReadLine())
            QVERIFY2(child.waitForReadyRead(30000), child.readAllStandardError().constData());
        QCOMPARE(child.readLine().trimmed(), QByteArray("ready"));
        QThread::msleep(delayMs);
        child.kill(); // SIGKILL: no chance to clean up
        QVERIFY(child.waitForFinished(30000));
        completed += int(child.readAllStandardOutput().count("merged "));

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
    DatabaseHelper db(dir.path());
    const int entries = sqlite3(path, u"SELECT count(*) FROM passwords;"_s).toInt();
    QCOMPARE(int(waitFor(db.getAllPasswords()).size()), entries);
}

QTEST_GUILESS_MAIN(CrashTest)
#include "crash_test.moc"
