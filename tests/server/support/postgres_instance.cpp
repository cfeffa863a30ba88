/*
 * Sets up a throwaway PostgreSQL cluster in the constructor: finds the tools, prepares the folder,
 * picks a port, then runs initdb and pg_ctl. The first step that fails leaves its reason in the
 * error text and the started flag false, and that flag decides whether databases can be created
 * and whether there is a server to stop. Every tool is run through one blocking helper, which also
 * handles the change of user.
 */
#include "postgres_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>

#include <pwd.h>
#include <unistd.h>

QString PostgresInstance::binaryFolder()
{
    const QDir root(QStringLiteral("/usr/lib/postgresql"));
    // Names are sorted in reverse, so 16 is tried before 15. A version folder that lacks either
    // tool is passed over.
    const QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
    for (const QString& version : versions) {
        const QString bin = root.filePath(version + QStringLiteral("/bin"));
        if (QFileInfo(bin + QStringLiteral("/initdb")).isExecutable() &&
            QFileInfo(bin + QStringLiteral("/pg_ctl")).isExecutable())
            return bin;
    }
    return {};
}

PostgresInstance::PostgresInstance()
    : m_folder(QDir::tempPath() + QStringLiteral("/vz-postgres-XXXXXX"))
    , m_bin(binaryFolder())
{
    if (m_bin.isEmpty()) {
        m_error = QStringLiteral("PostgreSQL is not installed");
        return;
    }
    m_data = m_folder.filePath(QStringLiteral("data"));
    // PostgreSQL refuses to run as root.
    m_asNobody = ::geteuid() == 0;
    // The temporary folder is open to its owner only, so nobody must own it before initdb creates
    // the data folder inside.
    if (m_asNobody) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody || ::chown(QFile::encodeName(m_folder.path()).constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
            m_error = QStringLiteral("cannot hand the folder to the user nobody");
            return;
        }
    }
    {
        // Port 0 lets the system choose a free port. The probe's scope ends before the server
        // starts, which releases the port for it.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
    }
    if (!run(m_bin + QStringLiteral("/initdb"),
             {QStringLiteral("-D"), m_data, QStringLiteral("-U"), QStringLiteral("vz"), QStringLiteral("--auth=trust"),
              QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C")})) {
        m_error = QStringLiteral("initdb failed");
        return;
    }
    // The socket folder is moved here because the usual system folder may not be writable for this
    // user.
    const QString options = QStringLiteral("-c listen_addresses=127.0.0.1 -p %1 -c unix_socket_directories=%2 "
                                           "-c max_connections=200")
                                .arg(m_port)
                                .arg(m_folder.path());
    if (!run(m_bin + QStringLiteral("/pg_ctl"),
             {QStringLiteral("-D"), m_data, QStringLiteral("-l"), m_folder.filePath(QStringLiteral("server.log")),
              QStringLiteral("-o"), options, QStringLiteral("-w"), QStringLiteral("start")})) {
        m_error = QStringLiteral("pg_ctl start failed");
        return;
    }
    m_started = true;
}

PostgresInstance::~PostgresInstance()
{
    // An immediate stop skips the shutdown checkpoint, and the data is thrown away anyway. It must
    // happen here, because the folder is removed after this body, when the members are destroyed.
    if (m_started)
        run(m_bin + QStringLiteral("/pg_ctl"),
            {QStringLiteral("-D"), m_data, QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("-w"),
             QStringLiteral("stop")});
}

QString PostgresInstance::createDatabase(const QString& name)
{
    if (!m_started)
        return {};
    if (!run(m_bin + QStringLiteral("/createdb"),
             {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(m_port),
              QStringLiteral("-U"), QStringLiteral("vz"), name}))
        return {};
    return QStringLiteral("postgresql://vz@127.0.0.1:%1/%2").arg(m_port).arg(name);
}

bool PostgresInstance::run(const QString& program, const QStringList& arguments, int timeoutMs)
{
    QProcess process;
    // The tests' own working folder may be closed to nobody; this one belongs to the user who runs
    // the tool.
    process.setWorkingDirectory(m_folder.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (m_asNobody)
        process.start(QStringLiteral("runuser"),
                      QStringList{QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"), program} +
                          arguments);
    else
        process.start(program, arguments);
    // A timeout, a crash and a nonzero exit code all count as failure, and the tool's merged
    // output goes into the warning.
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(QFileInfo(program).fileName()), process.readAll().constData());
        return false;
    }
    return true;
}
