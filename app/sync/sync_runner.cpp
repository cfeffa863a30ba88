#include "sync/sync_runner.h"

#include "protocol/errors.h"
#include "utils/console.h"

#include <QPointer>

#include <optional>

struct SyncRunner::State
{
    struct Waiting
    {
        Run run;
        int priority = 0;
    };

    QPointer<SyncRunner> owner;
    bool running = false;
    std::optional<Waiting> waiting;
};

SyncRunner::SyncRunner(QObject* parent)
    : QObject(parent)
    , m_state(std::make_shared<State>())
{
    m_state->owner = this;
}

SyncRunner::~SyncRunner()
{
    m_state->waiting.reset();
}

void SyncRunner::request(Run run, int priority)
{
    if (m_state->running) {
        if (!m_state->waiting || priority >= m_state->waiting->priority)
            m_state->waiting = State::Waiting{std::move(run), priority};
        return;
    }
    m_state->running = true;
    // The task finishes on its own; the state it needs is shared, not owned by this object.
    drive(m_state, std::move(run));
}

bool SyncRunner::isRunning() const
{
    return m_state->running;
}

bool SyncRunner::hasWaitingRun() const
{
    return m_state->waiting.has_value();
}

QCoro::Task<> SyncRunner::drive(std::shared_ptr<State> state, Run run)
{
    for (;;) {
        try {
            co_await run();
        } catch (const std::exception& e) {
            // Runs report their own failures; one that escapes must not stop the runs after it.
            consoleLine(errorText(e));
        } catch (...) {
            consoleLine(errorText(std::current_exception()));
        }
        if (!state->waiting)
            break;
        run = std::move(state->waiting->run);
        state->waiting.reset();
    }
    state->running = false;
    if (state->owner)
        Q_EMIT state->owner->idle();
}
