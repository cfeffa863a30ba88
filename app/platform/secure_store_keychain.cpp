#include "platform/secure_store_keychain.h"

#include "utils/errors.h"

#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <qt6keychain/keychain.h>

#include <chrono>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// A keyring that never answers must not hang the caller.
constexpr auto kKeychainTimeout = 15s;

// Throws AppError when the keyring does not answer in time.
template<typename Job>
QCoro::Task<> runJob(std::unique_ptr<Job>& job)
{
    job->setAutoDelete(false);
    job->start();
    const auto finished = co_await qCoro(job.get(), &QKeychain::Job::finished, kKeychainTimeout);
    if (!finished) {
        // The keyring may still answer later, into the job it was handed: the job must outlive
        // that answer, so it goes by itself when it finishes rather than here.
        job->setAutoDelete(true);
        job.release();
        throw AppError(QStringLiteral("Almacén seguro no disponible: sin respuesta"));
    }
}

AppError lockedError()
{
    return AppError(QStringLiteral("Almacén seguro no disponible: el llavero está bloqueado"));
}

// QtKeychain reads an entry in a locked keyring as missing, and "removes" it without touching it.
// The Secret Service (the desktop keyring on Linux) tells the difference: an entry of ours found
// only among the locked items is there, out of reach. Where no Secret Service answers there is
// nothing to tell, and QtKeychain's answer stands.
QCoro::Task<bool> hasLockedEntry(QString service, QString key)
{
    static std::once_flag registered;
    std::call_once(registered, [] { qDBusRegisterMetaType<QMap<QString, QString>>(); });

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    QDBusMessage search = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // The attributes QtKeychain files its entries under.
    search << QVariant::fromValue(QMap<QString, QString>{{QStringLiteral("user"), key}, {QStringLiteral("server"), service}});
    const QDBusPendingCall pending =
        bus.asyncCall(search, static_cast<int>(std::chrono::milliseconds(kKeychainTimeout).count()));
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        co_return false;
    co_return !qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty();
}

AppError storeError(const QKeychain::Job& job)
{
    return AppError(QStringLiteral("Almacén seguro no disponible: ") + job.errorString());
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service)
    : m_service(std::move(service))
{
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    std::unique_ptr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(m_service));
    job->setKey(key);
    co_await runJob(job);
    if (job->error() == QKeychain::EntryNotFound) {
        if (co_await hasLockedEntry(job->service(), key))
            throw lockedError();
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError)
        throw storeError(*job);
    co_return job->textData();
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value)
{
    std::unique_ptr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(m_service));
    job->setKey(key);
    job->setTextData(value);
    co_await runJob(job);
    if (job->error() != QKeychain::NoError)
        throw storeError(*job);
}

QCoro::Task<> KeychainSecureStore::remove(QString key)
{
    std::unique_ptr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(m_service));
    job->setKey(key);
    co_await runJob(job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw storeError(*job);
    if (co_await hasLockedEntry(job->service(), key))
        throw lockedError();
}
