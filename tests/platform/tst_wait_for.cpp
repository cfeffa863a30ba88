// The tests' own way of waiting for a task, when the task ends late.

#include "test_context.h"

#include <QCoroTimer>
#include <QPromise>
#include <QTest>

#include <stdexcept>

class TstWaitFor : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void givesTheResultOrTheError();
    void aTaskEndingAfterItsTimeoutTouchesNothingGone();
};

namespace {

QCoro::Task<int> failing()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    throw std::logic_error("failed");
}

// Fills the stack where the last call's locals were, as the next call of a test would.
Q_NEVER_INLINE int overwriteStack()
{
    volatile char filler[4096];
    for (std::size_t i = 0; i < sizeof(filler); ++i)
        filler[i] = char(0xA5);
    return filler[100];
}

} // namespace

void TstWaitFor::givesTheResultOrTheError()
{
    QCOMPARE(waitFor(QtFuture::makeReadyFuture(7)), 7);
    QVERIFY_THROWS_EXCEPTION(std::logic_error, ::waitFor(failing()));
}

void TstWaitFor::aTaskEndingAfterItsTimeoutTouchesNothingGone()
{
    QPromise<int> promise;
    promise.start();
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, waitFor(promise.future(), 20));
    overwriteStack();
    // The task still waits; it ends now, long after waitFor has returned. It must not write into
    // waitFor's locals nor stop a loop that is gone.
    promise.addResult(1);
    promise.finish();
    QVERIFY(deliverPostedEvents()); // the future's end reaches the task through a posted event
    QCOMPARE(overwriteStack(), int(char(0xA5)));
    QCOMPARE(waitFor(QtFuture::makeReadyFuture(3)), 3);
}

QTEST_GUILESS_MAIN(TstWaitFor)
#include "tst_wait_for.moc"
