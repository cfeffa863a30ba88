#pragma once

#include "context/app_context.h"
#include "crypto/vault_key.h"
#include "fakes.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QEventLoop>
#include <QFuture>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

// A context of fakes over a temporary folder of its own. The typed pointers reach the fakes.
class TestContext
{
public:
    // `adjust` may change the services before the context is built (the API base URL and
    // certificate of a test's own server, another clock, for instance). The database is made after
    // it, with the clock and random source the context ends up with, unless `adjust` gave one.
    explicit TestContext(double timeScale = 1.0, const std::function<void(AppContext::Services&)>& adjust = {});
    ~TestContext();

    AppContext& context() { return *m_context; }
    AppContext* operator->() { return m_context.get(); }
    QString folder() const { return m_dir.path(); }

    MemoryPreferencesStore* preferences = nullptr; // null when `adjust` gave another store
    MemorySecureStore* secureStore = nullptr;
    FakeAuthenticator* authenticator = nullptr;
    FakeFileDialogs* fileDialogs = nullptr;
    FakeDeviceInfoProvider* deviceInfo = nullptr;
    FakeClipboard* clipboard = nullptr;
    SettableClock clock; // the context's clock, and so the database's

private:
    QTemporaryDir m_dir;
    std::unique_ptr<AppContext> m_context;
};

// A fixed vault key, for tests that derive none; another seed gives another key.
VaultKey testKey(std::uint8_t seed = 7);

// Runs the event loop until every event posted before the call has been delivered (a marker posted
// now is delivered after them); false when that takes longer than the timeout. What a queued call
// resumes, such as the caller of a dialog that just closed, has then run up to its next wait: a
// check that nothing came of it is no longer a guess about timing.
bool deliverPostedEvents(int timeoutMs = 10000);

// Collects console lines while it lives.
class ConsoleCapture
{
public:
    ConsoleCapture();
    ~ConsoleCapture();
    QStringList lines() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

namespace detail {

// What waitFor and its task share. The task may outlive waitFor (after a timeout it still runs
// until what it awaits ends), so it holds the state too, and finds no loop once waitFor is gone.
template <typename T> struct WaitState
{
    QEventLoop* loop = nullptr;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool done = false;
};

// A coroutine function, not a lambda: its parameters live in its own frame, while a lambda's
// captures would live in the lambda object, gone once waitFor returns.
template <typename T> QCoro::Task<> runInto(QCoro::Task<T> task, std::shared_ptr<WaitState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->result = true;
        } else {
            state->result = co_await std::move(task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

} // namespace detail

// Runs the event loop until the task ends (or the timeout passes, which fails with an exception);
// gives its result or rethrows its exception.
template <typename T> T waitFor(QCoro::Task<T> task, int timeoutMs = 60000)
{
    QEventLoop loop;
    auto state = std::make_shared<detail::WaitState<T>>();
    state->loop = &loop;
    auto running = detail::runInto(std::move(task), state);
    if (!state->done) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    state->loop = nullptr;
    if (state->error)
        std::rethrow_exception(state->error);
    if (!state->done)
        throw std::runtime_error("waitFor: timed out");
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->result);
}

// The same for a future: waits with the event loop running, gives the result or rethrows.
template <typename T> T waitFor(QFuture<T> future, int timeoutMs = 60000)
{
    auto task = [](QFuture<T> f) -> QCoro::Task<T> {
        if constexpr (std::is_void_v<T>)
            co_await f;
        else
            co_return co_await f;
    }(std::move(future));
    return waitFor(std::move(task), timeoutMs);
}
