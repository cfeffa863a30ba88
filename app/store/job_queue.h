#pragma once

#include "protocol/errors.h"

#include <QFuture>
#include <QMutex>
#include <QPromise>
#include <QThread>
#include <QWaitCondition>

#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

class VaultConnection;

// A failure as the caller receives it. Kept with its own type (a VaultFileError stays one), and
// shared, since one failure may end every write of a group.
using Failure = std::shared_ptr<const AppError>;

Failure asFailure(const std::exception& error);

// One operation for the database thread. Its outcome is kept until the thread reports it, so that
// a write that ran inside a group is reported done only once the group's commit is on disk.
class DatabaseJob
{
public:
    explicit DatabaseJob(bool groupable)
        : m_groupable(groupable)
    {
    }
    virtual ~DatabaseJob() = default;
    DatabaseJob(const DatabaseJob&) = delete;
    DatabaseJob& operator=(const DatabaseJob&) = delete;

    // A write of one statement, which may share a commit with the writes queued after it.
    bool groupable() const { return m_groupable; }
    // Runs the work; a failure is kept as the outcome, never thrown.
    virtual void run() = 0;
    virtual const Failure& failure() const = 0;
    // Replaces a success with a failure: its write was not committed after all.
    virtual void fail(const Failure& error) = 0;
    // Hands the outcome to the caller's future.
    virtual void report() = 0;

private:
    bool m_groupable;
};

template <typename T, typename Work> class TypedJob final : public DatabaseJob
{
public:
    TypedJob(bool groupable, Work work)
        : DatabaseJob(groupable)
        , m_work(std::move(work))
    {
        m_promise.start();
    }

    QFuture<T> future() { return m_promise.future(); }

    void run() override
    {
        try {
            if constexpr (std::is_void_v<T>) {
                m_work();
                m_result.emplace();
            } else {
                m_result.emplace(m_work());
            }
        } catch (const std::exception& error) {
            m_failure = asFailure(error);
        } catch (...) {
            m_failure = unknownFailure();
        }
    }

    const Failure& failure() const override { return m_failure; }

    void fail(const Failure& error) override
    {
        if (!m_failure)
            m_failure = error;
    }

    void report() override
    {
        if (m_failure) {
            m_promise.setException(*m_failure);
        } else if constexpr (!std::is_void_v<T>) {
            m_promise.addResult(std::move(*m_result));
        }
        m_promise.finish();
    }

private:
    static Failure unknownFailure();

    Work m_work;
    QPromise<T> m_promise;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> m_result;
    Failure m_failure;
};

template <typename T, typename Work> Failure TypedJob<T, Work>::unknownFailure()
{
    return std::make_shared<const AppError>(QStringLiteral("Error de la base de datos: error desconocido"));
}

// The database thread and its queue: jobs run one after another, in the order posted, every one of
// them on the connection's own thread. Writes already waiting share one commit (see runGroup).
// The thread starts with the queue; destroying the queue runs what is queued, then closes the
// connection on the thread and ends it.
class JobQueue
{
public:
    explicit JobQueue(VaultConnection& connection);
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Runs `work` on the database thread; its result or failure arrives through the future.
    template <typename Work> auto submit(Work work) -> QFuture<std::invoke_result_t<Work&>>
    {
        return enqueue(false, std::move(work));
    }
    // The same for a write of one statement, which may share its commit with the writes queued next.
    template <typename Work> auto submitWrite(Work work) -> QFuture<std::invoke_result_t<Work&>>
    {
        return enqueue(true, std::move(work));
    }

private:
    template <typename Work> auto enqueue(bool groupable, Work work) -> QFuture<std::invoke_result_t<Work&>>
    {
        auto job = std::make_unique<TypedJob<std::invoke_result_t<Work&>, Work>>(groupable, std::move(work));
        auto future = job->future();
        post(std::move(job));
        return future;
    }

    void post(std::unique_ptr<DatabaseJob> job);
    void runLoop();
    // The next job, waiting for one; nullptr once stopping with nothing queued.
    std::unique_ptr<DatabaseJob> takeJob();
    // The next job if it is already queued and may join a group; nullptr otherwise.
    std::unique_ptr<DatabaseJob> takeGroupableJob();
    bool groupableJobQueued();
    void runGroup(std::unique_ptr<DatabaseJob> first);

    VaultConnection& m_connection; // used on the database thread only
    QMutex m_mutex;
    QWaitCondition m_wake;
    std::deque<std::unique_ptr<DatabaseJob>> m_jobs;
    bool m_stopping = false;
    std::unique_ptr<QThread> m_thread;
};
