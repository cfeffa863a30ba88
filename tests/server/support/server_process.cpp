/*
 * Runs the server executable in two ways: short commands that block until they end and return
 * their output, and a long-lived child whose log is gathered as it comes. Launching the child and
 * waiting for it are separate steps, in that order; the wait finds the address in the log, as the
 * port is not known beforehand. Reading takes the output from the process, so each reader appends
 * it to one shared buffer.
 */
#include "server_process.h"

#include "test_certificate.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

QString ServerProcess::executable()
{
    return QStringLiteral(VZ_SERVER_EXECUTABLE);
}

ServerProcess::CommandResult ServerProcess::command(const QStringList& arguments, const QString& database)
{
    QProcess process;
    process.start(executable(), arguments + QStringList{QStringLiteral("--db"), database});
    CommandResult result;
    // On a timeout, or if the program cannot start, the result keeps its default exit code of -1.
    if (!process.waitForFinished(60000))
        return result;
    // After a crash the exit code means nothing, so it is replaced by -1, which callers treat as
    // failure.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QString ServerProcess::createAccount(const QString& name, const QString& database)
{
    const CommandResult result = command({QStringLiteral("create-account"), name}, database);
    if (result.exitCode != 0)
        return {};
    // The token is taken from the last line, so messages printed before it do no harm.
    return result.out.trimmed().split(QLatin1Char('\n')).last().trimmed();
}

ServerProcess::~ServerProcess()
{
    stop();
}

bool ServerProcess::start(const QString& database, const TestCertificate* certificate, const QStringList& extra)
{
    launch(database, certificate, extra);
    return waitUntilListening();
}

void ServerProcess::launch(const QString& database, const TestCertificate* certificate, const QStringList& extra)
{
    // Port 0 lets the system choose, so several servers can run side by side.
    QStringList arguments{QStringLiteral("serve"), QStringLiteral("--db"), database, QStringLiteral("--listen"),
                          QStringLiteral("127.0.0.1:0")};
    if (certificate)
        arguments << QStringLiteral("--cert") << certificate->certificatePath() << QStringLiteral("--key")
                  << certificate->keyPath();
    // With the channels merged, the listening line is found whichever stream it is written to.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // VZ_TEST_SERVER_WRAPPER runs the server under a tool, such as "valgrind --error-exitcode=9".
    const QStringList wrapper =
        qEnvironmentVariable("VZ_TEST_SERVER_WRAPPER").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (wrapper.isEmpty())
        m_process.start(executable(), arguments + extra);
    else
        m_process.start(wrapper.first(), wrapper.mid(1) + QStringList{executable()} + arguments + extra);
}

bool ServerProcess::waitUntilListening()
{
    if (!m_process.waitForStarted(10000))
        return false;
    static const QRegularExpression listening(QStringLiteral("listening on (\\S+)"));
    const QDeadlineTimer deadline(30000);
    // Short waits let the loop notice early that the server has exited, instead of sitting out the
    // 30 seconds.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(100);
        m_output += m_process.readAll();
        const auto match = listening.match(QString::fromUtf8(m_output));
        if (match.hasMatch()) {
            m_url = QUrl(match.captured(1));
            return true;
        }
    }
    qWarning("server did not start: %s", m_output.constData());
    return false;
}

void ServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Asks for an orderly end first, and kills the process only if it is still running after 10
    // seconds.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    m_output += m_process.readAll();
}

void ServerProcess::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    // Waits for the process to be gone, so the caller can start another server on the same
    // database.
    m_process.waitForFinished(10000);
    m_output += m_process.readAll();
}

QString ServerProcess::output()
{
    m_output += m_process.readAll();
    return QString::fromUtf8(m_output);
}
