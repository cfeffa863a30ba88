// One program per user profile. Two real starts of the program on one profile: the second brings
// the first one's window up and ends; a lock left by a killed program, or naming a process that is
// not the program, is taken over; a program that holds the profile but does not answer keeps it.
// Then the class itself within one process: its folder, the hand-over, and strays on its socket.
#include "platform/single_instance.h"
#include "test_context.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString kHandedOver = u"Vazuzi Zadaz ya está abierto: se muestra su ventana."_s;
const QString kWindowShown = u"Se abrió Vazuzi Zadaz de nuevo: se muestra la ventana que ya estaba abierta."_s;
const QString kNoAnswer = u"Vazuzi Zadaz ya está abierto, pero no responde: ciérralo y vuelve a intentarlo."_s;
// A bound for a start on a busy machine, never a measure of speed.
constexpr std::chrono::milliseconds kProcessWait = 60s;

// A user of their own: a home folder with the standard folders inside it.
class Profile
{
public:
    Profile()
    {
        QDir(m_home.path()).mkpath(u"run"_s);
        QFile::setPermissions(runtimeFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HOME"_s, m_home.path());
        environment.insert(u"XDG_DATA_HOME"_s, m_home.filePath(u".local/share"_s));
        environment.insert(u"XDG_CONFIG_HOME"_s, m_home.filePath(u".config"_s));
        environment.insert(u"XDG_RUNTIME_DIR"_s, runtimeFolder());
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        return environment;
    }

    // Where the program keeps the vault, and with it the profile's lock and socket.
    QString dataFolder() const { return m_home.filePath(u".local/share/VazuziZadaz/VazuziZadaz"_s); }
    QString runtimeFolder() const { return m_home.filePath(u"run"_s); }

private:
    QTemporaryDir m_home;
};

// One start of the real program, with what it writes to its console.
class Program
{
public:
    explicit Program(const Profile& profile)
    {
        m_process.setProcessEnvironment(profile.environment());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(VZ_PROGRAM), {});
    }

    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    bool waitForExit() { return m_process.waitForFinished(int(kProcessWait.count())); }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    qint64 pid() const { return m_process.processId(); }

    void killHard()
    {
        m_process.kill(); // SIGKILL: nothing is cleaned up
        m_process.waitForFinished();
    }

    // Everything the program wrote so far.
    QString output()
    {
        m_output += m_process.readAll();
        return QString::fromUtf8(m_output);
    }

    int count(const QString& line) { return int(output().split(u'\n').count(line)); }

    // Waits until the program has written `line` `times` times.
    bool waitForLine(const QString& line, int times)
    {
        const QDeadlineTimer deadline(kProcessWait);
        while (count(line) < times) {
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                return false;
            m_process.waitForReadyRead(100);
        }
        return true;
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

// Waits until the program on `profile` answers, as a later start would ask it.
bool answers(const Profile& profile)
{
    return SingleInstance::requestShow(profile.dataFolder(), kProcessWait);
}

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtime;

private Q_SLOTS:
    void initTestCase()
    {
        // This process's own runtime folder, where a socket goes when the data folder's path is too long.
        QVERIFY(QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    void secondStartShowsTheFirstWindowAndEnds()
    {
        Profile profile;
        Program first(profile);
        QVERIFY(answers(profile));
        QVERIFY2(first.waitForLine(kWindowShown, 1), qPrintable(first.output()));
        // The program has been open for an hour: its lock is old, and still its own.
        QFile lock(QDir(profile.dataFolder()).filePath(u"instance.lock"_s));
        QVERIFY(lock.open(QIODevice::ReadWrite));
        QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        lock.close();

        Program second(profile);
        QVERIFY(second.waitForExit());
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(second.count(kHandedOver), 1);
        QVERIFY2(first.waitForLine(kWindowShown, 2), qPrintable(first.output()));
        QVERIFY(first.isRunning());
    }

    void killedProgramIsTakenOver()
    {
        Profile profile;
        {
            Program crashed(profile);
            QVERIFY(answers(profile));
            crashed.killHard();
        }
        // The killed program's lock and socket are still there.
        QVERIFY(QFile::exists(QDir(profile.dataFolder()).filePath(u"instance.lock"_s)));
        QVERIFY(QFile::exists(SingleInstance::serverName(profile.dataFolder())));

        Program next(profile);
        QVERIFY(answers(profile));
        QVERIFY2(next.waitForLine(kWindowShown, 1), qPrintable(next.output()));

        Program further(profile);
        QVERIFY(further.waitForExit());
        QCOMPARE(further.exitCode(), 0);
        QCOMPARE(further.count(kHandedOver), 1);
        QVERIFY(next.waitForLine(kWindowShown, 2));
        QVERIFY(next.isRunning());
    }

    void lockNamingAnotherProgramIsTakenOver()
    {
        Profile profile;
        QVERIFY(QDir().mkpath(profile.dataFolder()));
        // A lock whose process number now belongs to a different program (this test).
        QFile lock(QDir(profile.dataFolder()).filePath(u"instance.lock"_s));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(QCoreApplication::applicationPid()) + "\nvazuzi-zadaz\n\n");
        lock.close();

        Program program(profile);
        QVERIFY(answers(profile));
        QVERIFY2(program.waitForLine(kWindowShown, 1), qPrintable(program.output()));
    }

    void programThatDoesNotAnswerKeepsTheProfile()
    {
        Profile profile;
        Program first(profile);
        QVERIFY(answers(profile));
        QCOMPARE(::kill(pid_t(first.pid()), SIGSTOP), 0);
        Program second(profile);
        const bool ended = second.waitForExit();
        ::kill(pid_t(first.pid()), SIGCONT);
        QVERIFY(ended);
        QCOMPARE(second.exitCode(), 1);
        QCOMPARE(second.count(kNoAnswer), 1);
        QCOMPARE(second.count(kWindowShown), 0);

        // Awake again, the first is still the profile's program.
        Program third(profile);
        QVERIFY(third.waitForExit());
        QCOMPARE(third.exitCode(), 0);
        QCOMPARE(third.count(kHandedOver), 1);
    }

    void folderIsOwnerOnly_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("thereAndOpen"); // there before, open to everyone
        QTest::newRow("missing") << u"datos"_s << false;
        QTest::newRow("missing with its parents") << u"a/b/datos"_s << false;
        QTest::newRow("there, open to everyone") << u"datos"_s << true;
    }

    void folderIsOwnerOnly()
    {
        QFETCH(QString, relative);
        QFETCH(bool, thereAndOpen);
        constexpr QFile::Permissions kOwner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        constexpr QFile::Permissions kOthers = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                               QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QTemporaryDir root;
        const QString folder = QDir(root.path()).filePath(relative);
        if (thereAndOpen) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(QFile::setPermissions(folder, kOwner | kOthers));
        }
        SingleInstance instance(folder);
        QVERIFY(!instance.claim());
        QVERIFY(instance.isPrimary());
        const QFile::Permissions mode = QFileInfo(folder).permissions();
        QCOMPARE(mode & kOwner, kOwner);
        QCOMPARE(mode & kOthers, QFile::Permissions());
    }

    void secondClaimHandsOver_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("socketInFolder");
        QTest::newRow("short folder") << u"datos"_s << true;
        // Too long for a socket address inside it: the socket goes by a name made from the path.
        QTest::newRow("long folder") << QString(70, u'a') + u'/' + QString(70, u'b') << false;
    }

    void secondClaimHandsOver()
    {
        QFETCH(QString, relative);
        QFETCH(bool, socketInFolder);
        QTemporaryDir root;
        const QString folder = QDir(root.path()).filePath(relative);
        const QString name = SingleInstance::serverName(folder);
        QCOMPARE(name.startsWith(folder), socketInFolder);
        if (!socketInFolder)
            QVERIFY(name.startsWith(m_runtime.path()));

        auto first = std::make_unique<SingleInstance>(folder);
        QSignalSpy asked(first.get(), &SingleInstance::showRequested);
        QVERIFY(!first->claim());
        QVERIFY(first->isPrimary());

        SingleInstance second(folder);
        const ConsoleCapture console;
        const std::optional<int> exitStatus = second.claim();
        QVERIFY(exitStatus);
        QCOMPARE(*exitStatus, 0);
        QCOMPARE(console.lines(), QStringList{kHandedOver});
        QCOMPARE(asked.count(), 1);
        QVERIFY(!second.isPrimary());

        // Once the first has ended, the next start is the profile's program.
        first.reset();
        SingleInstance third(folder);
        QVERIFY(!third.claim());
        QVERIFY(third.isPrimary());
        QVERIFY(SingleInstance::requestShow(folder, 10s));
    }

    void strayCallerIsDroppedAndTheNextServed_data()
    {
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("another line") << QByteArray("hola\n");
        QTest::newRow("no end of line in sight") << QByteArray(4096, 'x');
        QTest::newRow("half the request, then nothing") << QByteArray("vazuzi-zadaz");
    }

    void strayCallerIsDroppedAndTheNextServed()
    {
        QFETCH(QByteArray, said);
        QTemporaryDir root;
        const QString folder = QDir(root.path()).filePath(u"datos"_s);
        SingleInstance instance(folder);
        QSignalSpy asked(&instance, &SingleInstance::showRequested);
        QVERIFY(!instance.claim());

        QLocalSocket stray;
        QSignalSpy dropped(&stray, &QLocalSocket::disconnected);
        stray.connectToServer(SingleInstance::serverName(folder));
        QVERIFY(stray.waitForConnected());
        stray.write(said);
        QVERIFY(dropped.wait(int(std::chrono::milliseconds(SingleInstance::kHandOverWait * 4).count())));
        QCOMPARE(asked.count(), 0);

        QVERIFY(SingleInstance::requestShow(folder, 10s));
        QCOMPARE(asked.count(), 1);
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "tst_single_instance.moc"
