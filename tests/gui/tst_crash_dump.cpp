#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

using namespace Qt::StringLiterals;

namespace {

struct Crash
{
    QProcess::ExitStatus status = QProcess::NormalExit;
    QMap<QByteArray, QByteArray> report;
    QByteArray errors;
    QStringList cores;
};

// Runs the unlocked program with an unlimited core limit in a folder of its own, as a user would
// after `ulimit -c unlimited`, and lists the core files it leaves there.
Crash crash(const QTemporaryDir& folder, const QStringList& arguments)
{
    QProcess child;
    child.setWorkingDirectory(folder.path());
    child.setChildProcessModifier([] {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
    });
    child.start(QString::fromUtf8(VZ_UNLOCKED_CRASH_CHILD), arguments);
    child.waitForFinished(120000);
    Crash result;
    result.status = child.exitStatus();
    result.errors = child.readAllStandardError();
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space < 0)
            result.report.insert(line, QByteArray());
        else
            result.report.insert(line.left(space), line.mid(space + 1));
    }
    result.cores = QDir(folder.path()).entryList({u"core*"_s}, QDir::Files);
    return result;
}

// Core files named by a relative pattern land in the crashing process's working folder; a pipe
// to a crash collector or an absolute folder puts them where this test cannot look.
bool coresLandInWorkingFolder()
{
    QFile pattern(u"/proc/sys/kernel/core_pattern"_s);
    if (!pattern.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = pattern.readAll().trimmed();
    return text.startsWith("core");
}

} // namespace

// A crash of the unlocked program leaves no memory image behind.
class TstCrashDump : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unlockedProgramLeavesNoCore();
    void unprotectedProgramWouldLeaveOne();
};

void TstCrashDump::unlockedProgramLeavesNoCore()
{
    QTemporaryDir folder;
    const Crash result = crash(folder, {});
    QVERIFY2(result.report.contains("unlocked"), result.errors.constData());
    QCOMPARE(result.status, QProcess::CrashExit);
    QCOMPARE(result.report.value("dumpable"), QByteArray("0"));
    QCOMPARE(result.report.value("core-limit"), QByteArray("0"));
    // The vault key's page is locked in memory and marked to stay out of dumps.
    QVERIFY2(result.report.value("locked") != "0 kB", result.report.value("locked").constData());
    QVERIFY(result.report.value("no-dump-mappings").toInt() >= 1);
    QCOMPARE(result.cores, QStringList());
}

void TstCrashDump::unprotectedProgramWouldLeaveOne()
{
    // Shows that the test above would see a core file if one were written.
    if (!coresLandInWorkingFolder())
        QSKIP("core files do not land in the working folder on this system");
    QTemporaryDir folder;
    const Crash result = crash(folder, {u"--unprotected"_s});
    QVERIFY2(result.report.contains("unlocked"), result.errors.constData());
    QCOMPARE(result.report.value("dumpable"), QByteArray("1"));
    QCOMPARE(result.cores.size(), 1);
}

QTEST_GUILESS_MAIN(TstCrashDump)
#include "tst_crash_dump.moc"
