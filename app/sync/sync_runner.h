#pragma once

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

// Keeps synchronisation runs from overlapping: two merges at once could insert one uuid twice
// and make every later run fail. A run requested while another is in flight starts once that
// one ends; any number of requests meanwhile give a single further run.
class SyncRunner : public QObject
{
    Q_OBJECT

public:
    using Run = std::function<QCoro::Task<>()>;

    explicit SyncRunner(QObject* parent = nullptr);
    // A run in flight finishes on its own; a waiting one is dropped (it belongs to its owner).
    ~SyncRunner() override;

    // Starts `run` now when nothing runs. Otherwise it waits for the current run; a waiting run
    // is replaced by a later request of at least the same priority, so a user's request (give it
    // a higher priority) is not swallowed by a background one that comes after it.
    void request(Run run, int priority = 0);

    bool isRunning() const;
    bool hasWaitingRun() const;

Q_SIGNALS:
    // Nothing runs and nothing waits any more.
    void idle();

private:
    struct State;
    static QCoro::Task<> drive(std::shared_ptr<State> state, Run run);

    std::shared_ptr<State> m_state;
};
