#include "platform/secure_store_keychain.h"

#include "utils/errors.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// A keyring that never answers must not hang the caller.
constexpr auto kKeychainTimeout = 15s;

template<typename Job>
QCoro::Task<bool> runJob(Job* job)
{
    job->setAutoDelete(false);
    job->start();
    const auto finished = co_await qCoro(job, &QKeychain::Job::finished, kKeychainTimeout);
    co_return finished.has_value();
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
    if (!co_await runJob(job.get()))
        throw AppError(QStringLiteral("Almacén seguro no disponible: sin respuesta"));
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw storeError(*job);
    co_return job->textData();
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value)
{
    std::unique_ptr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(m_service));
    job->setKey(key);
    job->setTextData(value);
    if (!co_await runJob(job.get()))
        throw AppError(QStringLiteral("Almacén seguro no disponible: sin respuesta"));
    if (job->error() != QKeychain::NoError)
        throw storeError(*job);
}

QCoro::Task<> KeychainSecureStore::remove(QString key)
{
    std::unique_ptr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(m_service));
    job->setKey(key);
    if (!co_await runJob(job.get()))
        throw AppError(QStringLiteral("Almacén seguro no disponible: sin respuesta"));
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw storeError(*job);
}
