/*
 * Turns many requests for synchronisation into runs that follow one another. A request fills or
 * updates the single pending slot and hands the runner a task; the task empties the slot,
 * synchronises and reports through the signal. The controller and its tasks share the State, so a
 * run can finish after the controller is gone.
 */
#include "sync/sync_controller.h"

#include "protocol/errors.h"
#include "sync/sync_runner.h"
#include "sync/sync_service.h"
#include "utils/console.h"

#include <QPointer>

#include <optional>
#include <stop_token>

using namespace Qt::StringLiterals;

struct SyncController::State
{
    struct Pending
    {
        quint64 id = 0;
        bool manual = false;
        QString apiToken;
        QString deviceId;
    };

    explicit State(AppContext& context)
        : app(context)
    {
    }

    // Takes the waiting run and carries it out; shared with the run in flight, which may outlive
    // the controller.
    static QCoro::Task<> runPending(std::shared_ptr<State> state);

    // Only a reference: the context must outlive a run still in flight, even one that has outlived
    // the controller.
    AppContext& app;
    QPointer<SyncController> owner;
    std::stop_source stop;
    WipeHandler onWipeOrder;
    std::optional<Pending> pending;
    quint64 lastId = 0;
};

SyncController::SyncController(AppContext& app, QObject* parent)
    : QObject(parent)
    , m_state(std::make_shared<State>(app))
    , m_runner(new SyncRunner(this))
{
    m_state->owner = this;
}

SyncController::~SyncController()
{
    stop();
}

void SyncController::setWipeHandler(WipeHandler handler)
{
    m_state->onWipeOrder = std::move(handler);
}

quint64 SyncController::request(const QString& apiToken, const QString& deviceId, bool manual)
{
    if (isStopped())
        return 0;
    State::Pending& pending = m_state->pending ? *m_state->pending : m_state->pending.emplace();
    // A number of 0 marks a slot just made. With run 1 in flight, two further requests share the
    // slot and both return 2.
    if (pending.id == 0)
        pending.id = ++m_state->lastId;
    pending.manual = pending.manual || manual;
    pending.apiToken = apiToken;
    pending.deviceId = deviceId;
    // Copied now, because the call below may start the run at once, which empties the slot
    // `pending` refers to.
    const quint64 id = pending.id;
    // Every request of the runner takes whatever waits here, so one that the runner drops loses
    // nothing. With nothing in flight the run starts (and takes the pending run) right here.
    m_runner->request([state = m_state]() { return State::runPending(state); });
    return id;
}

void SyncController::stop()
{
    m_state->stop.request_stop();
    m_state->pending.reset();
}

bool SyncController::isStopped() const
{
    return m_state->stop.stop_requested();
}

bool SyncController::isRunning() const
{
    return m_runner->isRunning();
}

QCoro::Task<> SyncController::State::runPending(std::shared_ptr<State> state)
{
    if (!state->pending || state->stop.stop_requested())
        co_return;
    const Pending run = std::move(*state->pending);
    // Moving the value out leaves the optional filled. Emptying it lets requests made during this
    // run open a new slot with a new number.
    state->pending.reset();

    std::exception_ptr failure;
    try {
        co_await SyncService::synchronize(state->app, run.apiToken, run.deviceId, state->stop.get_token());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && SyncService::isRemoteWipeOrder(failure)) {
        if (state->onWipeOrder)
            state->onWipeOrder();
    } else if (state->stop.stop_requested()) {
        co_return;
    } else if (failure && !run.manual) {
        consoleLine(u"Error en sincronización automática: "_s + errorText(failure));
    }
    // Tested again because the wipe handler may have stopped or destroyed the controller.
    if (state->owner && !state->stop.stop_requested())
        Q_EMIT state->owner->runFinished(run.id, run.manual, failure);
}
