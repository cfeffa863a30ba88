#include "platform/secure_store_keychain.h"
#include "platform/keyring_locked_probe.h"

#include "protocol/errors.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// A keyring that never answers must not hang the caller.
constexpr auto kKeychainTimeout = 15s;

// Throws AppError when the keyring does not answer in time.
template <typename Job> QCoro::Task<> runJob(std::unique_ptr<Job>& job)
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
        if (co_await hasLockedKeyringEntry(job->service(), key, kKeychainTimeout))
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
    if (co_await hasLockedKeyringEntry(job->service(), key, kKeychainTimeout))
        throw lockedError();
}
