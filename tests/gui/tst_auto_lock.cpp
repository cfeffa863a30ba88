/*
 * Checks when the idle timer is armed, what re-arms it and what a lock takes away, with minutes
 * shrunk to milliseconds. TestContext takes a factor that scales durations: with 1/600, one minute
 * becomes 100 ms. LockedWindow builds a real MainWindow whose lock shows a small page named
 * "login", so a test learns that the lock fired from the current page's name or from the locked
 * signal. The minutes preference has to be stored before the window is built, because the timer is
 * armed at start-up; a later change takes effect through resetTimer.
 */
#include "platform/pref_keys.h"
#include "shell/auto_lock_service.h"
#include "shell/main_window.h"
#include "shell/navigator.h"
#include "test_context.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The field is named after the page, so "home" gives "homeField" and "login" gives "loginField";
// the tests look fields up by these names. The page has no parent, and the navigator it is handed
// to takes it from there.
QWidget* namedPage(const QString& name)
{
    auto* page = new QWidget;
    page->setObjectName(name);
    auto* layout = new QVBoxLayout(page);
    auto* field = new QLineEdit(page);
    field->setObjectName(name + u"Field"_s);
    layout->addWidget(field);
    layout->addStretch();
    return page;
}

// A dialog with a single text field, used as the target for clicks, drags and keys.
class FieldDialog : public Dialog
{
public:
    FieldDialog()
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 24, 24, 24);
        auto* field = new QLineEdit(this);
        field->setObjectName(u"dialogField"_s);
        layout->addWidget(field);
        // Focus given to the dialog goes on to the field.
        setFocusProxy(field);
    }
};

// Wraps showDialog in a task the test can hold in a variable. The task stays unfinished while the
// dialog is open, so callers keep it and do not wait for it.
QCoro::Task<> openDialog(Navigator& navigator, Dialog* dialog)
{
    co_await navigator.showDialog(dialog);
}

// A window with the lock wired to a login page named "login", showing `first`.
struct LockedWindow
{
    explicit LockedWindow(TestContext& ctx, const QString& first = u"home"_s)
        : window(ctx.context())
    {
        // The factory is in place before the first page is shown, so a lock that comes early
        // already has a login page to build. It makes a new page at each call.
        window.autoLock().setLoginScreenFactory([] { return namedPage(u"login"_s); });
        window.resize(800, 600);
        window.showFirstPage(namedPage(first));
        window.show();
    }
    AutoLockService& lock() { return window.autoLock(); }
    QString pageName() { return window.navigator().currentPage()->objectName(); }

    MainWindow window;
};

// Gives the remaining time as a plain number that can be compared and printed; the tests treat it
// as milliseconds.
qint64 remaining(AutoLockService& lock)
{
    return lock.remainingTime().count();
}

} // namespace

class TstAutoLock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void armsForTheSetting_data();
    void armsForTheSetting();
    void idleTimeLocksEverything();
    void pointerActivityRearms_data();
    void pointerActivityRearms();
    void typingDoesNotKeepTheVaultOpen();
    void burstOfMovesLeavesOneTimer();
    void neverLocksWithZero();
    void expiryOnTheLoginScreenGivesAFreshOne();
};

// Zero is a valid choice and means no timer, while a negative number is treated like a missing one
// and falls back to 5. An invalid QVariant marks the row in which nothing is stored.
void TstAutoLock::armsForTheSetting_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expectedMinutes"); // 0: no timer
    QTest::newRow("absent means 5") << QVariant() << 5;
    QTest::newRow("1") << QVariant(1) << 1;
    QTest::newRow("10") << QVariant(10) << 10;
    QTest::newRow("0 means never") << QVariant(0) << 0;
    QTest::newRow("damaged negative value") << QVariant(-3) << 5;
}

void TstAutoLock::armsForTheSetting()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expectedMinutes);
    // With this factor a minute lasts 60 ms, so the longest row, 10 minutes, gives an interval of
    // 600 ms.
    TestContext ctx(0.001);
    if (stored.isValid())
        ctx.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), stored.toInt());
    LockedWindow w(ctx);
    // Armed at start-up, whatever the first page.
    QCOMPARE(w.lock().isTimerPending(), expectedMinutes != 0);
    // The interval the timer was started with is compared, not the time left, so the milliseconds
    // spent since start-up do not matter.
    if (expectedMinutes != 0)
        QCOMPARE(w.lock().pendingInterval(), ctx->scaled(std::chrono::minutes(expectedMinutes)));
}

void TstAutoLock::idleTimeLocksEverything()
{
    TestContext ctx(1.0 / 600); // 1 minute = 100 ms
    ctx.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 1);
    LockedWindow w(ctx);
    QSignalSpy locks(&w.lock(), &AutoLockService::locked);
    // QPointers turn null when their object is destroyed. They prove that the lock deletes the
    // pages and the dialog instead of only hiding them.
    QPointer<QWidget> home = w.window.navigator().currentPage();
    QPointer<QWidget> settings = namedPage(u"settings"_s);
    w.window.navigator().push(settings);
    QPointer<Dialog> dialog = new FieldDialog;
    auto task = openDialog(w.window.navigator(), dialog);
    // Setting up the second page and the dialog takes part of the 100 ms, so the count starts
    // again once all is in place.
    w.lock().resetTimer();

    QTRY_COMPARE_WITH_TIMEOUT(w.pageName(), u"login"_s, 5000);
    QCOMPARE(w.window.navigator().pageCount(), 1); // nothing to go back to
    QCOMPARE(w.window.navigator().dialogCount(), 0);
    // Deletion may follow the page change by a turn of the event loop, hence the repeated check.
    QTRY_VERIFY(home.isNull() && settings.isNull() && dialog.isNull());
    QCOMPARE(locks.count(), 1);
    QVERIFY(!w.lock().isTimerPending()); // the login screen re-arms it, not the lock
}

// Only a press or a move with a button held counts as activity, and only in the vault's own
// window. Keys, hovering and the wheel leave the timer running.
void TstAutoLock::pointerActivityRearms_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("rearms");
    QTest::newRow("click in a dialog") << u"click dialog"_s << true;
    QTest::newRow("press on the page under a dialog") << u"press layer"_s << true;
    QTest::newRow("drag in a dialog") << u"drag dialog"_s << true;
    QTest::newRow("typing in a dialog") << u"type dialog"_s << false;
    QTest::newRow("moving without a button") << u"hover dialog"_s << false;
    QTest::newRow("wheel") << u"wheel dialog"_s << false;
    QTest::newRow("click in another window") << u"click elsewhere"_s << false;
}

void TstAutoLock::pointerActivityRearms()
{
    QFETCH(QString, action);
    QFETCH(bool, rearms);
    TestContext ctx(1.0 / 30); // 1 minute = 2 s
    ctx.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 1);
    LockedWindow w(ctx);
    // Simulated mouse input needs the window laid out and on screen first.
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    auto task = openDialog(w.window.navigator(), new FieldDialog);
    auto* field = w.window.findChild<QLineEdit*>(u"dialogField"_s);
    auto* layer = w.window.findChild<QWidget*>(u"dialogLayer"_s);
    QWidget elsewhere;
    elsewhere.resize(200, 200);
    elsewhere.show();

    w.lock().resetTimer();
    // Lets the time left fall from 2000 to about 1400 ms, so a re-arm shows as a clear jump. The
    // 1450 below allows some slack; a higher value would mean the count had not gone down.
    QTest::qWait(600);
    const qint64 before = remaining(w.lock());
    QVERIFY(before <= 1450);

    if (action == u"click dialog"_s) {
        QTest::mouseClick(field, Qt::LeftButton);
    } else if (action == u"press layer"_s) {
        QTest::mousePress(layer, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseRelease(layer, Qt::LeftButton, {}, QPoint(5, 5));
    } else if (action == u"drag dialog"_s) {
        QTest::mousePress(field, Qt::LeftButton, {}, QPoint(2, 5));
        // The press has already re-armed the timer, so time must pass again before the move can be
        // judged. About 1600 ms are left after this wait, and the move brings it back near 2000,
        // which clears the margin of 200.
        QTest::qWait(400);
        const qint64 afterPress = remaining(w.lock());
        QTest::mouseMove(field, QPoint(30, 5)); // with the button still down
        QVERIFY(remaining(w.lock()) > afterPress + 200);
        QTest::mouseRelease(field, Qt::LeftButton, {}, QPoint(30, 5));
    } else if (action == u"type dialog"_s) {
        QTest::keyClicks(field, u"clave123"_s);
        QTest::keyClick(field, Qt::Key_Backspace);
    } else if (action == u"hover dialog"_s) {
        for (int x = 0; x < 50; x += 5)
            QTest::mouseMove(field, QPoint(x, 5));
    } else if (action == u"wheel dialog"_s) {
        // Built by hand and sent straight to the field, with no button held.
        QWheelEvent wheel(QPointF(5, 5), field->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(field, &wheel);
    } else if (action == u"click elsewhere"_s) {
        QTest::mouseClick(&elsewhere, Qt::LeftButton);
    }
    const qint64 after = remaining(w.lock());
    // After a re-arm about 2000 ms are left against 1400 before, well over the margin of 300.
    // Without one the time can only have gone down, so no margin is needed.
    if (rearms)
        QVERIFY2(after > before + 300, qPrintable(u"%1 → %2"_s.arg(before).arg(after)));
    else
        QVERIFY2(after <= before, qPrintable(u"%1 → %2"_s.arg(before).arg(after)));
    // The lock must not have fired meanwhile, or the times compared above would not belong to one
    // run of the timer.
    QCOMPARE(w.pageName(), u"home"_s);
}

void TstAutoLock::typingDoesNotKeepTheVaultOpen()
{
    TestContext ctx(1.0 / 100); // 1 minute = 600 ms
    ctx.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 1);
    LockedWindow w(ctx);
    auto task = openDialog(w.window.navigator(), new FieldDialog);
    // A QPointer, because the lock destroys the dialog and its field while the loop below is still
    // typing.
    QPointer<QLineEdit> field = w.window.findChild<QLineEdit*>(u"dialogField"_s);
    // The click re-arms the timer, so the idle time runs from about here.
    QTest::mouseClick(field, Qt::LeftButton);
    QElapsedTimer clock;
    clock.start();
    // Ends when the lock takes the field away. If typing re-armed the timer, a key every 20 ms
    // would hold off the 600 ms and the loop would run its full 3000 ms with the home page still
    // up.
    while (field && clock.elapsed() < 3000) {
        QTest::keyClick(field, Qt::Key_A);
        QTest::qWait(20);
    }
    QCOMPARE(w.pageName(), u"login"_s);
    QVERIFY(clock.elapsed() >= 600);
}

void TstAutoLock::burstOfMovesLeavesOneTimer()
{
    TestContext ctx(1.0 / 150); // 1 minute = 400 ms
    ctx.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 1);
    LockedWindow w(ctx);
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QSignalSpy locks(&w.lock(), &AutoLockService::locked);
    auto* field = w.window.findChild<QLineEdit*>(u"homeField"_s);

    // A drag lasting longer than the idle time keeps the vault open; the lock comes the full idle
    // time after its last move, once.
    QTest::mousePress(field, Qt::LeftButton, {}, QPoint(1, 5));
    QElapsedTimer sinceLast;
    // Sixty moves 10 ms apart last at least 600 ms, longer than the idle time of 400.
    for (int i = 0; i < 60; ++i) {
        // x runs from 1 to 40 and starts over, so each move goes to a different point than the one
        // before.
        QTest::mouseMove(field, QPoint(1 + i % 40, 5));
        sinceLast.start();
        QTest::qWait(10);
    }
    QTest::mouseRelease(field, Qt::LeftButton, {}, QPoint(40, 5));
    QCOMPARE(w.pageName(), u"home"_s);
    QTRY_COMPARE_WITH_TIMEOUT(w.pageName(), u"login"_s, 5000);
    // Measured from the last move, so a timer left over from an earlier move would lock too soon
    // and fail here.
    QVERIFY(sinceLast.elapsed() >= 400);
    // More than two further idle times, so a second pending timer would have fired and raised the
    // count to 2.
    QTest::qWait(900);
    QCOMPARE(locks.count(), 1);
}

void TstAutoLock::neverLocksWithZero()
{
    TestContext ctx(1.0 / 600); // 1 minute = 100 ms
    ctx.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 0);
    LockedWindow w(ctx);
    auto* field = w.window.findChild<QLineEdit*>(u"homeField"_s);
    // A click normally re-arms the timer; with zero stored it must not create one.
    QTest::mouseClick(field, Qt::LeftButton);
    QVERIFY(!w.lock().isTimerPending());
    // At this scale 700 ms are seven minutes, so the five-minute fallback, 500 ms, would have
    // locked by now had zero been read as missing.
    QTest::qWait(700); // longer than the longest choice would take
    QCOMPARE(w.pageName(), u"home"_s);

    // Choosing 5 minutes afterwards arms the lock at once (the settings screen resets it).
    ctx.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 5);
    // Storing the number does not arm anything by itself; resetTimer reads the preference again.
    w.lock().resetTimer();
    QVERIFY(w.lock().isTimerPending());
    QTRY_COMPARE_WITH_TIMEOUT(w.pageName(), u"login"_s, 5000);
}

void TstAutoLock::expiryOnTheLoginScreenGivesAFreshOne()
{
    TestContext ctx(1.0 / 600);
    ctx.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 1);
    LockedWindow w(ctx, u"login"_s);
    // Both login pages have the same name, so only this pointer turning null shows that the first
    // was replaced.
    QPointer<QWidget> first = w.window.navigator().currentPage();
    auto* field = w.window.findChild<QLineEdit*>(u"loginField"_s);
    QTest::keyClicks(field, u"a medias"_s);
    QTest::mouseClick(field, Qt::LeftButton); // clicks on it arm the lock
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 5000);
    QCOMPARE(w.pageName(), u"login"_s);
    QCOMPARE(w.window.navigator().pageCount(), 1);
    // The half-typed text went with the old page, so nothing entered there survives the idle time.
    QVERIFY(w.window.findChild<QLineEdit*>(u"loginField"_s)->text().isEmpty());
}

QTEST_MAIN(TstAutoLock)
#include "tst_auto_lock.moc"
