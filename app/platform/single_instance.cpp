#include "platform/single_instance.h"

#include "platform/owner_only_file.h"
#include "protocol/errors.h"
#include "utils/console.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/un.h>
#endif

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString kLockFile = u"instance.lock"_s;
const QString kSocketFile = u"instance.socket"_s;
// The whole conversation: one line each way.
const QByteArray kShowRequest = "vazuzi-zadaz show-window\n";
const QByteArray kShownAnswer = "vazuzi-zadaz window-shown\n";
// Between two tries while the running program is still starting (it has the lock, not yet the socket).
constexpr std::chrono::milliseconds kRetryPause{100};

const QString kCannotCheck = u"No se pudo comprobar si Vazuzi Zadaz ya está abierto: "_s;

#ifdef Q_OS_UNIX
// Whether a socket can be bound at `path`. For an owner-only socket Qt may bind it under a temporary
// name beside the final one and rename it into place, so some room is kept for that name too.
bool fitsSocketAddress(const QString& path)
{
    constexpr qsizetype kTemporaryNameRoom = 16;
    return QFile::encodeName(path).size() + kTemporaryNameRoom < qsizetype(sizeof(sockaddr_un::sun_path));
}
#endif

void pauseBeforeRetry(const QDeadlineTimer& deadline)
{
    const auto pause =
        std::min(kRetryPause, std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration()));
    QThread::msleep(static_cast<unsigned long>(std::max(pause, 0ms).count()));
}

// One try: connect, ask, wait for the answer until `deadline`. False at once when nobody listens.
bool askToShow(const QString& name, const QDeadlineTimer& deadline)
{
    QLocalSocket socket;
    QEventLoop loop;
    QByteArray received;
    bool shown = false;
    QObject::connect(&socket, &QLocalSocket::connected, &loop, [&] { socket.write(kShowRequest); });
    QObject::connect(&socket, &QLocalSocket::readyRead, &loop, [&] {
        received += socket.readAll();
        if (received.contains('\n') || received.size() > kShownAnswer.size()) {
            shown = received == kShownAnswer;
            loop.quit();
        }
    });
    QObject::connect(&socket, &QLocalSocket::errorOccurred, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);

    socket.connectToServer(name);
    // A missing or refused address fails inside connectToServer(), before the loop could hear of it.
    if (socket.state() == QLocalSocket::UnconnectedState)
        return false;
    timer.start(std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration()), 1ms));
    loop.exec();
    return shown;
}

} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent)
    , m_folder(std::move(folder))
{
}

SingleInstance::~SingleInstance() = default;

std::optional<int> SingleInstance::claim(std::chrono::milliseconds wait)
{
    try {
        ensureOwnerOnlyFolder(m_folder);
    } catch (const AppError& error) {
        // Without its folder the program cannot keep a vault either; it starts and says so there.
        consoleLine(kCannotCheck + error.message());
        return std::nullopt;
    }

    m_lock = std::make_unique<QLockFile>(QDir(m_folder).filePath(kLockFile));
    // The lock is held for as long as the program runs: only an owner that is gone makes it stale,
    // never its age.
    m_lock->setStaleLockTime(0);
    const QString name = serverName(m_folder);
    const QDeadlineTimer deadline(wait);
    for (;;) {
        // Each round looks at the lock again: its owner may have ended while we waited for it.
        if (m_lock->tryLock(0)) {
            listen();
            return std::nullopt;
        }
        if (m_lock->error() != QLockFile::LockFailedError) {
            consoleLine(kCannotCheck + QDir::toNativeSeparators(m_lock->fileName()));
            return std::nullopt;
        }
        if (askToShow(name, deadline)) {
            consoleLine(u"Vazuzi Zadaz ya está abierto: se muestra su ventana."_s);
            return 0;
        }
        if (deadline.hasExpired()) {
            consoleLine(u"Vazuzi Zadaz ya está abierto, pero no responde: ciérralo y vuelve a intentarlo."_s);
            return 1;
        }
        pauseBeforeRetry(deadline);
    }
}

bool SingleInstance::isPrimary() const
{
    return m_lock && m_lock->isLocked();
}

QString SingleInstance::serverName(const QString& folder)
{
    const QString absoluteFolder = QDir(folder).absolutePath();
    const QByteArray digest =
        QCryptographicHash::hash(QFile::encodeName(absoluteFolder), QCryptographicHash::Sha256).toHex().left(32);
    const QString shortName = u"vazuzi-zadaz-"_s + QString::fromLatin1(digest);
#ifdef Q_OS_UNIX
    const QString inFolder = QDir(absoluteFolder).filePath(kSocketFile);
    if (fitsSocketAddress(inFolder))
        return inFolder;
    // The user's runtime folder is owner-only too; a bare name lands in the shared temporary folder,
    // where only the socket's own mode keeps others out.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty() && fitsSocketAddress(QDir(runtime).filePath(shortName)))
        return QDir(runtime).filePath(shortName);
#endif
    return shortName;
}

bool SingleInstance::requestShow(const QString& folder, std::chrono::milliseconds wait)
{
    const QString name = serverName(folder);
    const QDeadlineTimer deadline(wait);
    while (!askToShow(name, deadline)) {
        if (deadline.hasExpired())
            return false;
        pauseBeforeRetry(deadline);
    }
    return true;
}

void SingleInstance::listen()
{
    const QString name = serverName(m_folder);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock: a socket left at the address belongs to a program that is gone.
    QLocalServer::removeServer(name);
    if (!m_server->listen(name)) {
        // The vault is still this process's alone; later starts just cannot bring its window up.
        consoleLine(u"No se pudo atender a otras ejecuciones de Vazuzi Zadaz: "_s + m_server->errorString());
        m_server.reset();
        return;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* connection = m_server->nextPendingConnection())
            serve(connection);
    });
}

void SingleInstance::serve(QLocalSocket* connection)
{
    connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    // A caller that does not say the one expected line in time is dropped, so that strays cannot pile up.
    QTimer::singleShot(kHandOverWait, connection, [connection] {
        connection->abort();
        connection->deleteLater();
    });
    connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
        if (!connection->canReadLine()) {
            if (connection->bytesAvailable() >= kShowRequest.size())
                connection->abort();
            return;
        }
        if (connection->readLine(kShowRequest.size() + 1) != kShowRequest) {
            connection->abort();
            return;
        }
        Q_EMIT showRequested();
        connection->write(kShownAnswer);
        connection->disconnectFromServer();
    });
}
