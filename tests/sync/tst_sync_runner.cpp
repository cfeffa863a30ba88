/*
 * Checks the rule that runs never overlap and that requests made during a run leave at most one
 * waiting. RunLog builds runs that halt at a gate; release() opens the oldest gate, so each test
 * decides when a run ends and can look at the state in between. The runner then starts the waiting
 * run or, if there is none, emits idle. The log is declared before the runner in each test,
 * because the runs write to it through a bare pointer.
 */
#include "test_context.h"

#include "protocol/errors.h"
#include "sync/sync_runner.h"

#include <QCoroFuture>
#include <QPromise>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Runs that stay in flight until the test lets each one end, recording what overlapped.
class RunLog
{
public:
    // Nothing is recorded until the runner calls the returned function. The coroutine reads its
    // captures again after the gate, and these live in the function object, so the runner must
    // keep that object until the run has ended.
    SyncRunner::Run run(const QString& name, bool fails = false)
    {
        return [this, name, fails]() -> QCoro::Task<> {
            started.append(name);
            ++inFlight;
            maxInFlight = std::max(maxInFlight, inFlight);
            // Shared by the list and the coroutine, so the promise outlives its removal from the
            // list in release().
            auto gate = std::make_shared<QPromise<void>>();
            gate->start();
            m_gates.append(gate);
            co_await gate->future();
            --inFlight;
            finished.append(name);
            if (fails)
                throw AppError(QStringLiteral("falló ") + name);
        };
    }

    // Lets the oldest run still in flight end.
    void release()
    {
        // Guards takeFirst() on an empty list. A failure here marks the test as failed but returns
        // only from this helper, not from the test.
        QVERIFY(!m_gates.isEmpty());
        m_gates.takeFirst()->finish();
        // The waiting coroutine is resumed through the event loop, so without this the run would
        // still be in flight on return.
        QCoreApplication::processEvents();
    }

    QStringList started;
    QStringList finished;
    int inFlight = 0;
    int maxInFlight = 0;

private:
    QList<std::shared_ptr<QPromise<void>>> m_gates;
};

} // namespace

class SyncRunnerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requestsDuringARunGiveOneFurtherRun()
    {
        RunLog log;
        SyncRunner runner;
        QSignalSpy idle(&runner, &SyncRunner::idle);
        runner.request(log.run(QStringLiteral("a")));
        QCOMPARE(log.started, QStringList{QStringLiteral("a")});
        // With equal priority the newest request takes the waiting place: d replaces c, which had
        // replaced b, and those two never start.
        runner.request(log.run(QStringLiteral("b")));
        runner.request(log.run(QStringLiteral("c")));
        runner.request(log.run(QStringLiteral("d")));
        QCOMPARE(log.started.size(), 1);
        QVERIFY(runner.hasWaitingRun());

        log.release();
        QTRY_COMPARE(log.started, (QStringList{QStringLiteral("a"), QStringLiteral("d")}));
        QCOMPARE(log.finished, QStringList{QStringLiteral("a")});
        QVERIFY(!runner.hasWaitingRun());
        // idle must not be emitted between two runs, only once nothing waits any more.
        QCOMPARE(idle.count(), 0);

        log.release();
        QTRY_COMPARE(idle.count(), 1);
        QCOMPARE(log.started.size(), 2);
        QCOMPARE(log.maxInFlight, 1);
        QVERIFY(!runner.isRunning());

        // Idle again: the next request starts at once.
        runner.request(log.run(QStringLiteral("e")));
        QCOMPARE(log.started.last(), QStringLiteral("e"));
        log.release();
        QTRY_COMPARE(idle.count(), 2);
    }

    void waitingRunKeepsTheHigherPriority()
    {
        RunLog log;
        SyncRunner runner;
        QSignalSpy idle(&runner, &SyncRunner::idle);
        runner.request(log.run(QStringLiteral("auto-1")));
        // The higher priority of 1 keeps the waiting place when auto-2 asks with the default one.
        // Were only the newest kept, auto-2 would run instead.
        runner.request(log.run(QStringLiteral("manual")), 1);
        runner.request(log.run(QStringLiteral("auto-2")));
        log.release();
        QTRY_COMPARE(log.started.size(), 2);
        QCOMPARE(log.started.last(), QStringLiteral("manual"));
        log.release();
        QTRY_COMPARE(idle.count(), 1);
    }

    void aFailingRunDoesNotStopTheNext()
    {
        RunLog log;
        SyncRunner runner;
        QSignalSpy idle(&runner, &SyncRunner::idle);
        ConsoleCapture console;
        runner.request(log.run(QStringLiteral("a"), true));
        runner.request(log.run(QStringLiteral("b")));
        log.release();
        QTRY_COMPARE(log.started.size(), 2);
        // The failure of the first run is printed and goes no further; the second run has started
        // all the same.
        QCOMPARE(console.lines(), QStringList{QStringLiteral("Exception: falló a")});
        log.release();
        QTRY_COMPARE(idle.count(), 1);
    }

    void destroyingTheRunnerDropsTheWaitingRun()
    {
        RunLog log;
        auto runner = std::make_unique<SyncRunner>();
        runner->request(log.run(QStringLiteral("a")));
        runner->request(log.run(QStringLiteral("b")));
        // The run in flight is not cut off: its gate still opens below and it finishes. What must
        // vanish with the runner is b, which has not started.
        runner.reset();
        log.release();
        QCOMPARE(log.finished, QStringList{QStringLiteral("a")});
        // The runner decides on the next run as the first one ends.
        QVERIFY(deliverPostedEvents());
        QCOMPARE(log.started, QStringList{QStringLiteral("a")});
    }
};

QTEST_GUILESS_MAIN(SyncRunnerTest)
#include "tst_sync_runner.moc"
