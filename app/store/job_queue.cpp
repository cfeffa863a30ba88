#include "store/job_queue.h"

#include "store/vault_connection.h"

#include <QSqlQuery>

#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The most writes one commit carries: a group is never held back waiting for more, so this only
// bounds how long the first write of a long queue waits for its commit.
constexpr std::size_t kMaxGroupSize = 256;

} // namespace

Failure asFailure(const std::exception& error)
{
    if (const auto* appError = dynamic_cast<const AppError*>(&error))
        return Failure(appError->clone());
    return std::make_shared<const AppError>(u"Error de la base de datos: "_s + QString::fromUtf8(error.what()));
}

JobQueue::JobQueue(VaultConnection& connection)
    : m_connection(connection)
{
    m_thread.reset(QThread::create([this] { runLoop(); }));
    m_thread->setObjectName(u"vault-database"_s);
    m_thread->start();
}

JobQueue::~JobQueue()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_wake.wakeAll();
    }
    m_thread->wait();
}

void JobQueue::runLoop()
{
    while (std::unique_ptr<DatabaseJob> job = takeJob()) {
        if (job->groupable() && groupableJobQueued()) {
            runGroup(std::move(job));
        } else {
            job->run();
            job->report();
        }
    }
    // The connection belongs to this thread: it is closed here, never from the owner's.
    m_connection.close();
}

std::unique_ptr<DatabaseJob> JobQueue::takeJob()
{
    QMutexLocker lock(&m_mutex);
    while (m_jobs.empty() && !m_stopping)
        m_wake.wait(&m_mutex);
    if (m_jobs.empty())
        return nullptr; // stopping, and everything queued before has run
    std::unique_ptr<DatabaseJob> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return job;
}

std::unique_ptr<DatabaseJob> JobQueue::takeGroupableJob()
{
    QMutexLocker lock(&m_mutex);
    if (m_jobs.empty() || !m_jobs.front()->groupable())
        return nullptr;
    std::unique_ptr<DatabaseJob> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return job;
}

bool JobQueue::groupableJobQueued()
{
    QMutexLocker lock(&m_mutex);
    return !m_jobs.empty() && m_jobs.front()->groupable();
}

void JobQueue::post(std::unique_ptr<DatabaseJob> job)
{
    QMutexLocker lock(&m_mutex);
    m_jobs.push_back(std::move(job));
    m_wake.wakeOne();
}

// Every commit waits for the disk (synchronous=FULL), so writes that are already queued share one:
// the import keeps dozens of entries queued, and one commit each would cost a disk sync per entry.
// Each write runs inside its own savepoint, so a failing one is undone alone and fails alone. No
// future of the group is fulfilled before the commit is done, so "done" still means "on disk".
// The group takes only writes that are already waiting, up to the first job of another kind: a
// read queued after writes sees them.
void JobQueue::runGroup(std::unique_ptr<DatabaseJob> first)
{
    try {
        m_connection.ensureOpen();
        m_connection.execStatement(u"BEGIN IMMEDIATE"_s);
    } catch (const std::exception&) {
        // No transaction to share: the write runs on its own and meets the same fault itself.
        first->run();
        first->report();
        return;
    }

    std::vector<std::unique_ptr<DatabaseJob>> group;
    Failure groupFailure; // the transaction is gone: nothing of the group was kept
    for (std::unique_ptr<DatabaseJob> job = std::move(first); job;
         job = group.size() < kMaxGroupSize ? takeGroupableJob() : nullptr) {
        try {
            m_connection.execStatement(u"SAVEPOINT job"_s);
            job->run();
            if (job->failure())
                m_connection.execStatement(u"ROLLBACK TO job"_s);
            m_connection.execStatement(u"RELEASE job"_s);
        } catch (const std::exception& error) {
            // SQLite ends the whole transaction on some faults (a full disk, RAISE(ROLLBACK)); the
            // savepoint is then gone with every write before it.
            groupFailure = job->failure() ? job->failure() : asFailure(error);
        }
        group.push_back(std::move(job));
        if (groupFailure)
            break;
    }
    if (!groupFailure) {
        try {
            m_connection.execStatement(u"COMMIT"_s);
        } catch (const std::exception& error) {
            groupFailure = asFailure(error);
        }
    }
    if (groupFailure) {
        m_connection.rollback(); // fails harmlessly when SQLite already rolled back
        for (const auto& job : group)
            job->fail(groupFailure);
    }
    for (const auto& job : group)
        job->report();
}
