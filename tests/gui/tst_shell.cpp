/*
 * Drives the application window from outside, with real clicks, keys and platform events, and
 * checks what a user or assistive tool would find. A test builds a context and a window, puts
 * pages or dialogs on its navigator, and reads the outcome from widget state, signal spies or
 * images. Dialogs are awaited by small coroutines that store their answer in a variable of the
 * test, which then spins the event loop until it is filled. Widgets are released through posted
 * deletions, so tests flush those before checking that a guarded pointer has become null. Modal
 * file dialogs block their caller, so timers started beforehand operate them from inside the
 * nested event loop.
 */
#include "accessibility_helpers.h"

#include "shell/action_sheet.h"
#include "shell/gaussian_blur.h"
#include "shell/main_window.h"
#include "shell/navigator.h"
#include "shell/notice_bar.h"
#include "shell/privacy_cover.h"
#include "shell/qt_file_dialogs.h"
#include "shell/theme.h"
#include "test_context.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <qpa/qwindowsysteminterface.h>

#include <cmath>
#include <optional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A dialog as the screens build them: a field, and an OK button that answers "ok".
class TestDialog : public Dialog
{
public:
    explicit TestDialog(bool dismissOutside)
    {
        // Decides whether a click on the dim layer closes the dialog; the click tests run with
        // both values.
        setDismissOnOutsideClick(dismissOutside);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 24, 24, 24);
        auto* field = new QLineEdit(this);
        field->setObjectName(u"dialogField"_s);
        auto* ok = new QPushButton(u"OK"_s, this);
        ok->setObjectName(u"dialogOk"_s);
        layout->addWidget(field);
        layout->addWidget(ok);
        // Focus given to the dialog itself lands in the field, so a test can wait for the field to
        // hold the keyboard.
        setFocusProxy(field);
        connect(ok, &QPushButton::clicked, this, [this] { accept(u"ok"_s); });
    }
};

// Builds a page without a parent, so it must be handed to a window or navigator to be released.
// The button's object name is derived from the page's: "home" gives "homeButton", which tests use
// to find it.
QWidget* namedPage(const QString& name)
{
    auto* page = new QWidget;
    page->setObjectName(name);
    auto* layout = new QVBoxLayout(page);
    auto* button = new QPushButton(name, page);
    button->setObjectName(name + u"Button"_s);
    layout->addWidget(button);
    layout->addStretch();
    return page;
}

// The window on screen with a page called "home".
struct ShownWindow
{
    // A time scale below 1 shortens the durations of the context: with 0.1, four seconds pass in
    // 400 ms.
    explicit ShownWindow(double timeScale = 1.0, QSize size = {800, 600})
        : ctx(timeScale)
        , window(ctx.context())
    {
        window.resize(size);
        window.showFirstPage(namedPage(u"home"_s));
        window.show();
    }
    // Must stay declared before the window: members are built in this order and destroyed in
    // reverse, so the context exists for the window's whole life.
    TestContext ctx;
    MainWindow window;
};

// Holds what a showDialog task answered, once it has.
struct Answer
{
    // Two levels of emptiness: no value means the waiter has not resumed yet, while a value
    // holding an invalid QVariant means the dialog closed without an answer.
    std::optional<QVariant> value;
    bool pageAliveAtResume = false;
};

// A QCoro task starts running at the call, so the dialog is already open when this returns. The
// answer is a reference written after the suspension, so it must still exist when the waiter
// resumes. The page is a guarded pointer kept in the coroutine, and without one the alive flag
// stays false.
QCoro::Task<> awaitDialog(Navigator& navigator, Dialog* dialog, Answer& answer, QPointer<QWidget> page = {})
{
    const QVariant value = co_await navigator.showDialog(dialog);
    // Sampled right at the resume, before control goes back to the event loop, so it tells whether
    // the page was already destroyed when the waiter woke up.
    answer.pageAliveAtResume = !page.isNull();
    answer.value = value;
}

// The items are taken by value so that the coroutine owns them while it is suspended; a reference
// to a temporary list would dangle by then.
QCoro::Task<> awaitSheet(Navigator& navigator, QList<ActionSheetItem> items, std::optional<int>& answer)
{
    answer = co_await ActionSheet::choose(navigator, std::move(items));
}

// Carries out pending deleteLater calls at once. Deferred deletions have to be asked for by type
// here, because processEvents alone does not deliver those posted from the current loop level.
// Call it before checking that a QPointer is null.
void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// The standard normal distribution function.
double phi(double x)
{
    // Written with erfc, the complement of the error function: phi(0) is 0.5 and phi(-x) equals 1
    // - phi(x).
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table of rows for the
// test of the same name, which then runs once per row with a fresh window.
class TstShell : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void windowTitleAndFirstPage();
    void pageStack();
    void dialogCloses_data();
    void dialogCloses();
    void lockRemovesDialogsAndTheirWaitersGetNoAnswer();
    void answerOutlivesTheResume_data();
    void answerOutlivesTheResume();
    void actionSheetAnswersWithTheRow_data();
    void actionSheetAnswersWithTheRow();
    void noticeReplacesAndExpires();
    void privacyCoverFollowsLifecycle_data();
    void privacyCoverFollowsLifecycle();
    void privacyCoverBlursDialogsToo();
    void blurIsGaussianWithSigma15();
    void fileDialogsAskAsTheyShould();
    void fileDialogsStartInDocumentsOrHome_data();
    void fileDialogsStartInDocumentsOrHome();
    void bringToFrontRestoresAndActivates();
    void noticeIsAnnouncedAsAnAlert();
    void enterPressesButtons_data();
    void enterPressesButtons();
};

void TstShell::windowTitleAndFirstPage()
{
    ShownWindow w;
    MainWindow& window = w.window;
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), u"Vazuzi Zadaz"_s);
    QCOMPARE(window.navigator().currentPage()->objectName(), u"home"_s);
    QVERIFY(window.navigator().currentPage()->isVisible());
    // The first page fills the window completely, with no margin or bar taking space from it.
    QCOMPARE(window.navigator().currentPage()->size(), window.size());
    QVERIFY(!window.isPrivacyCoverShown());
}

void TstShell::pageStack()
{
    // The window is shown before it has a page, so the counts below start from nothing and the
    // navigator has to make pages visible itself.
    TestContext ctx;
    MainWindow window(ctx.context());
    window.show();
    Navigator& nav = window.navigator();
    // Guarded pointers turn null when their widget is destroyed, which is how this test sees that
    // the navigator deletes the pages it drops.
    QPointer<QWidget> a = namedPage(u"a"_s);
    QPointer<QWidget> b = namedPage(u"b"_s);
    nav.removeAllAndShow(a);
    nav.push(b);
    QCOMPARE(nav.pageCount(), 2);
    QCOMPARE(nav.currentPage(), b.data());
    // A page covered by another is hidden but kept alive, so that going back finds it as it was.
    QVERIFY(!a->isVisible());

    nav.pop(); // back returns to the page below
    flushDeletes();
    QVERIFY(b.isNull());
    QCOMPARE(nav.currentPage(), a.data());
    QVERIFY(a->isVisible());

    nav.pop(); // never the last page
    QCOMPARE(nav.pageCount(), 1);

    QPointer<QWidget> c = namedPage(u"c"_s);
    // Replacing swaps the top page and deletes the old one, so the count stays at 1 where a push
    // would have made it 2.
    nav.replace(c);
    flushDeletes();
    QVERIFY(a.isNull());
    QCOMPARE(nav.pageCount(), 1);
    QCOMPARE(nav.currentPage(), c.data());

    QPointer<QWidget> d = namedPage(u"d"_s);
    QPointer<QWidget> e = namedPage(u"e"_s);
    // With c and d both on the stack, the next call has to delete the hidden page as well as the
    // visible one.
    nav.push(d);
    nav.removeAllAndShow(e);
    flushDeletes();
    QVERIFY(c.isNull());
    QVERIFY(d.isNull());
    QCOMPARE(nav.pageCount(), 1);
    QCOMPARE(nav.currentPage(), e.data());
    QVERIFY(e->isVisible());
}

// An invalid QVariant as the expected value stands for a dialog closed without an answer. In the
// last row the outside click must change nothing, and the OK button then gives the answer.
void TstShell::dialogCloses_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("dismissOutside");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("button accepts") << u"button"_s << false << QVariant(u"ok"_s);
    QTest::newRow("Escape cancels") << u"escape"_s << false << QVariant();
    QTest::newRow("click outside dismisses") << u"outside"_s << true << QVariant();
    QTest::newRow("click outside kept, then button") << u"outside"_s << false << QVariant(u"ok"_s);
}

void TstShell::dialogCloses()
{
    QFETCH(QString, how);
    QFETCH(bool, dismissOutside);
    QFETCH(QVariant, expected);

    ShownWindow w;
    MainWindow& window = w.window;
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* pageButton = window.findChild<QPushButton*>(u"homeButton"_s);
    // Counts clicks that reach the page below the dialog; it has to stay at zero however the
    // dialog is closed.
    QSignalSpy pageClicks(pageButton, &QPushButton::clicked);

    Answer answer;
    QPointer<Dialog> dialog = new TestDialog(dismissOutside);
    // The task is kept in a variable for the rest of the test. The dialog is up as soon as the
    // call returns, so it is checked without waiting.
    auto task = awaitDialog(window.navigator(), dialog, answer);
    QCOMPARE(window.navigator().dialogCount(), 1);
    QVERIFY(dialog->isVisible());
    auto* field = dialog->findChild<QLineEdit*>(u"dialogField"_s);
    QTRY_COMPARE(QApplication::focusWidget(), field); // the dialog has the keyboard

    if (how == u"button"_s) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(u"dialogOk"_s), Qt::LeftButton);
    } else if (how == u"escape"_s) {
        // The field holds text when Escape arrives, which shows that the key closes the dialog
        // even from a field in use.
        QTest::keyClicks(field, u"abc"_s);
        QTest::keyClick(field, Qt::Key_Escape);
    } else {
        // Aimed at the page's button under the dim layer: the page must not see it.
        auto* layer = window.findChild<QWidget*>(u"dialogLayer"_s);
        // The button and the layer have different coordinate systems, so the point goes through
        // global coordinates.
        const QPoint target = layer->mapFromGlobal(pageButton->mapToGlobal(pageButton->rect().center()));
        // If the dialog covered this point, the click would not be an outside click and the rows
        // would prove nothing.
        QVERIFY(!dialog->geometry().contains(target));
        QTest::mouseClick(layer, Qt::LeftButton, {}, target);
        QCOMPARE(pageClicks.count(), 0);
        if (!dismissOutside) {
            // Gives a close that was only posted the chance to happen, so that finding the dialog
            // still open means something.
            QCoreApplication::processEvents();
            QCOMPARE(window.navigator().dialogCount(), 1);
            QVERIFY(!answer.value);
            QTest::mouseClick(dialog->findChild<QPushButton*>(u"dialogOk"_s), Qt::LeftButton);
        }
    }

    // The waiter may resume from the event loop, later than the click, so this waits rather than
    // checks once. Only then can the value be read on the next line.
    QTRY_VERIFY(answer.value.has_value());
    QCOMPARE(*answer.value, expected);
    QCOMPARE(window.navigator().dialogCount(), 0);
    flushDeletes();
    QVERIFY(dialog.isNull());
    // Checked again at the end, since closing the dialog must not pass a late click on to the page
    // either.
    QCOMPARE(pageClicks.count(), 0);
}

// Opens two dialogs over one page and replaces everything at once, as a lock does. Both waiters
// must be resumed with an invalid answer instead of staying suspended, and neither may find its
// page alive.
void TstShell::lockRemovesDialogsAndTheirWaitersGetNoAnswer()
{
    TestContext ctx;
    MainWindow window(ctx.context());
    window.show();
    QPointer<QWidget> home = namedPage(u"home"_s);
    window.showFirstPage(home);

    Answer details, confirmation;
    QPointer<Dialog> first = new TestDialog(false);
    QPointer<Dialog> second = new TestDialog(false);
    auto t1 = awaitDialog(window.navigator(), first, details, home);
    auto t2 = awaitDialog(window.navigator(), second, confirmation, home);
    QCOMPARE(window.navigator().dialogCount(), 2);
    // Dialogs stack in the order they were opened, with the newest on top.
    QCOMPARE(window.navigator().topDialog(), second.data());

    window.navigator().removeAllAndShow(namedPage(u"login"_s));
    QCOMPARE(window.navigator().dialogCount(), 0);
    QCOMPARE(window.navigator().pageCount(), 1);

    QTRY_VERIFY(details.value.has_value() && confirmation.value.has_value());
    // A value is present but invalid: the waiter did resume, and learned that nobody answered.
    QVERIFY(!details.value->isValid());
    QVERIFY(!confirmation.value->isValid());
    // The waiting screens resume only once their page is gone, so their guard stops them.
    QVERIFY(!details.pageAliveAtResume);
    QVERIFY(!confirmation.pageAliveAtResume);
    flushDeletes();
    QVERIFY(first.isNull());
    QVERIFY(second.isNull());
    QCOMPARE(window.navigator().currentPage()->objectName(), u"login"_s);
}

// Covers three ways a waiter is woken: by an answer, by a rejection, and by the navigator removing
// everything. The last two look the same to the waiter.
void TstShell::answerOutlivesTheResume_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("answered") << u"accept"_s << QVariant(u"una respuesta bastante larga para el montón"_s);
    QTest::newRow("dismissed") << u"reject"_s << QVariant();
    QTest::newRow("locked") << u"lock"_s << QVariant();
}

// The answer a dialog leaves is shared by the navigator, the call that resumes the waiter and the
// waiter itself, whose task may outlive the resume. It is released once, by the last of them: a
// release too many frees it under the resume, which AddressSanitizer reports.
void TstShell::answerOutlivesTheResume()
{
    QFETCH(QString, how);
    QFETCH(QVariant, expected);
    ShownWindow w;
    Navigator& navigator = w.window.navigator();
    Answer answer;
    QPointer<Dialog> dialog = new TestDialog(false);
    // Held in an optional so that the test chooses when the task is destroyed, instead of leaving
    // it to the end of the scope.
    std::optional<QCoro::Task<>> waiter = awaitDialog(navigator, dialog, answer);
    if (how == u"accept"_s)
        dialog->accept(expected);
    else if (how == u"reject"_s)
        dialog->reject();
    else
        navigator.removeAllAndShow(namedPage(u"login"_s));
    QTRY_VERIFY(answer.value.has_value());
    QCOMPARE(*answer.value, expected);
    // The dialog is deleted first and the task destroyed after it, so the task is still there once
    // the resume and the dialog are gone.
    flushDeletes();
    waiter.reset();
    QVERIFY(dialog.isNull());
    QCOMPARE(navigator.dialogCount(), 0);
}

void TstShell::actionSheetAnswersWithTheRow_data()
{
    QTest::addColumn<QString>("click");
    QTest::addColumn<int>("expected");
    QTest::newRow("first row") << u"rowPassword"_s << 0;
    QTest::newRow("second row") << u"rowCategory"_s << 1;
    // An empty name means a click on the layer outside the sheet, which answers -1 because no row
    // was chosen.
    QTest::newRow("beside the sheet") << QString() << -1;
    // The "key:" prefix selects the keyboard path; what follows is the object name of the row that
    // Tab should reach.
    QTest::newRow("second row by keyboard") << u"key:rowCategory"_s << 1;
}

void TstShell::actionSheetAnswersWithTheRow()
{
    QFETCH(QString, click);
    QFETCH(int, expected);

    ShownWindow w;
    MainWindow& window = w.window;
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    std::optional<int> answer;
    // The third part of each item is the object name its row gets, by which the test finds it. The
    // answer is the position in this list, so the first row gives 0.
    auto task = awaitSheet(window.navigator(),
                           {{Theme::icon(Theme::Icon::Key), u"Nueva Contraseña"_s, u"rowPassword"_s},
                            {Theme::icon(Theme::Icon::Category), u"Nueva Categoría"_s, u"rowCategory"_s}},
                           answer);
    auto* sheet = window.navigator().topDialog();
    QVERIFY(sheet);
    // QRect::bottom() is the last row inside the rectangle, so in a window 600 high a sheet flush
    // with the edge ends at 599. Waiting for it keeps the clicks from aiming at a sheet still
    // moving.
    QTRY_COMPARE(sheet->geometry().bottom(), window.height() - 1); // risen to the bottom edge
    if (click.isEmpty()) {
        // The sheet sits at the bottom, so a point near the top left corner of the layer is
        // outside it.
        QTest::mouseClick(window.findChild<QWidget*>(u"dialogLayer"_s), Qt::LeftButton, {}, QPoint(10, 10));
    } else if (click.startsWith(u"key:"_s)) {
        // The keyboard starts on the first row; Tab to the next, Enter chooses it.
        QTRY_COMPARE(QApplication::focusWidget(), sheet->findChild<QAbstractButton*>(u"rowPassword"_s));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // mid(4) drops the four characters of "key:" and leaves the row's object name.
        QCOMPARE(QApplication::focusWidget(), sheet->findChild<QAbstractButton*>(click.mid(4)));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    } else {
        QTest::mouseClick(sheet->findChild<QAbstractButton*>(click), Qt::LeftButton);
    }

    QTRY_VERIFY(answer.has_value());
    QCOMPARE(*answer, expected);
    QCOMPARE(window.navigator().dialogCount(), 0); // closed before the answer arrives
}

void TstShell::noticeReplacesAndExpires()
{
    ShownWindow w(0.1); // the default 4 s last 400 ms
    MainWindow& window = w.window;
    Notices& notices = window.notices();
    auto* bar = window.findChild<QWidget*>(u"noticeBar"_s);
    auto* text = window.findChild<QLabel*>(u"noticeText"_s);

    notices.show(u"Error al guardar: x"_s, NoticeColour::Failure);
    QVERIFY(bar->isVisible());
    QCOMPARE(text->text(), u"Error al guardar: x"_s);
    QCOMPARE(notices.currentColour(), NoticeColour::Failure);
    // The bar floats just above the lower edge: in a window 600 high its last row lies between 561
    // and 599.
    QVERIFY(bar->geometry().bottom() < window.height() && bar->geometry().bottom() > window.height() - 40);

    // A newer notice replaces it and runs on its own time (10 s → 1 s here), not the first one's.
    QElapsedTimer clock;
    // Started before the notice is shown, so the measured time can't come out shorter than the
    // notice really lasted.
    clock.start();
    notices.show(u"Guardado"_s, NoticeColour::Success, 10s);
    QCOMPARE(text->text(), u"Guardado"_s);
    QCOMPARE(notices.currentColour(), NoticeColour::Success);
    // After 600 ms the first notice's 400 ms are over but the second one's 1000 ms are not. If the
    // old timer were still running, the text would be gone by now.
    QTest::qWait(600);
    QCOMPARE(notices.currentText(), u"Guardado"_s);
    QTRY_VERIFY_WITH_TIMEOUT(notices.currentText().isEmpty(), 5000);
    // The lower bound is 1000 ms less 5 %, the tolerance Qt allows its coarse timers; the 380 ms
    // further down is 400 ms less the same share. The upper limit is loose so that a slow machine
    // doesn't fail the test.
    QVERIFY(clock.elapsed() >= 950);
    QVERIFY(!bar->isVisible());

    // The default duration, and the default colour.
    clock.restart();
    notices.show(u"Hola"_s);
    QCOMPARE(notices.currentColour(), NoticeColour::Default);
    QTRY_VERIFY_WITH_TIMEOUT(notices.currentText().isEmpty(), 5000);
    QVERIFY(clock.elapsed() >= 380);
}

void TstShell::privacyCoverFollowsLifecycle_data()
{
    // Each step: a lifecycle change, and whether the cover is up after it. Minimise and restore are
    // real window state changes; the others arrive as the platform reports application states.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<bool>>("covered");

    // Inactive keeps the cover as it is: it stays up after hidden here, yet in the row that only
    // loses focus it never goes up. Only active takes it down.
    QTest::newRow("hidden, back through inactive, resumed")
        << QStringList{u"hidden"_s, u"inactive"_s, u"active"_s} << QList<bool>{true, true, false};
    QTest::newRow("paused, then resumed") << QStringList{u"suspended"_s, u"active"_s} << QList<bool>{true, false};
    QTest::newRow("losing focus alone") << QStringList{u"inactive"_s, u"active"_s} << QList<bool>{false, false};
    QTest::newRow("minimised and restored") << QStringList{u"minimise"_s, u"restore"_s} << QList<bool>{true, false};
}

void TstShell::privacyCoverFollowsLifecycle()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<bool>, covered);

    ShownWindow w;
    MainWindow& window = w.window;
    // The test starts from an active window, so that a late activation from the initial show can't
    // disturb the first step.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* cover = window.findChild<QWidget*>(u"privacyCover"_s);
    QVERIFY(cover);

    // The two lists run in parallel, so a row needs exactly one expected value for each step.
    for (int i = 0; i < steps.size(); ++i) {
        const QString& step = steps.at(i);
        if (step == u"minimise"_s) {
            window.showMinimized();
        } else if (step == u"restore"_s) {
            window.showNormal();
            // Restoring a window does not by itself promise it the focus, so activation is asked
            // for separately.
            window.activateWindow();
        } else {
            const Qt::ApplicationState state = step == u"hidden"_s      ? Qt::ApplicationHidden
                                               : step == u"suspended"_s ? Qt::ApplicationSuspended
                                               : step == u"inactive"_s  ? Qt::ApplicationInactive
                                                                        : Qt::ApplicationActive;
            // Enters the state where a platform plugin would report it, so the application handles
            // it as a real change. The flush then delivers the queued event before the check.
            QWindowSystemInterface::handleApplicationStateChanged(state);
            QWindowSystemInterface::flushWindowSystemEvents();
        }
        // Window state changes may take effect later than the call, so this waits up to three
        // seconds for the cover to follow.
        QTRY_COMPARE_WITH_TIMEOUT(window.isPrivacyCoverShown(), covered.at(i), 3000);
        QCOMPARE(cover->isVisible(), covered.at(i));
        if (covered.at(i)) {
            QCOMPARE(cover->geometry(), window.rect());
            // childAt returns the topmost visible child at a point, so getting the cover here
            // means it lies above the page and takes its mouse events.
            QCOMPARE(window.childAt(window.rect().center()), cover);
        }
    }
}

void TstShell::privacyCoverBlursDialogsToo()
{
    ShownWindow w(1.0, {640, 480});
    MainWindow& window = w.window;
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Answer answer;
    // The dialog is opened before the cover goes up, so the cover has to rise above a dialog layer
    // that already exists.
    auto task = awaitDialog(window.navigator(), new TestDialog(false), answer);
    Dialog* dialog = window.navigator().topDialog();
    QTRY_VERIFY(dialog->isVisible());
    QTest::qWait(200); // the dim layer has faded in
    // Taken while the cover is still down: this is the picture from which the expected blur is
    // computed.
    const QImage sharp = window.grab().toImage();

    QWindowSystemInterface::handleApplicationStateChanged(Qt::ApplicationHidden);
    QWindowSystemInterface::flushWindowSystemEvents();
    QVERIFY(window.isPrivacyCoverShown());
    // Nothing of the dialog can be reached or seen: the cover is on top of it.
    const QPoint onDialog = dialog->mapTo(&window, dialog->rect().center());
    QCOMPARE(window.childAt(onDialog), window.findChild<QWidget*>(u"privacyCover"_s));

    // What shows is the whole window (dialog included) blurred with sigma 15 and darkened by 10 %.
    const QImage shown = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Uses the same blur function as the reference, so this test checks what is blurred and how it
    // is darkened; the shape of the blur itself is checked in blurIsGaussianWithSigma15. Both
    // images are converted to one format so that their pixels compare directly.
    const QImage expected = gaussianBlurred(sharp, PrivacyCover::kSigma).convertToFormat(QImage::Format_ARGB32);
    int worst = 0;
    // Samples every seventh pixel in both directions, and leaves out a band of 20 pixels along the
    // borders.
    for (int y = 20; y < shown.height() - 20; y += 7) {
        for (int x = 20; x < shown.width() - 20; x += 7) {
            const QColor want = QColor(expected.pixel(x, y));
            const QColor got = QColor(shown.pixel(x, y));
            // Compares channel by channel after darkening: a blurred value of 200 should show as
            // 180, and the limit below accepts 174 to 186. The margin leaves room for rounding in
            // blurring and painting.
            for (auto [w, g] :
                 {std::pair{want.red(), got.red()}, {want.green(), got.green()}, {want.blue(), got.blue()}})
                worst = std::max(worst, std::abs(int(std::lround(w * 0.9)) - g));
        }
    }
    QVERIFY2(worst <= 6, qPrintable(u"largest difference %1"_s.arg(worst)));

    QWindowSystemInterface::handleApplicationStateChanged(Qt::ApplicationActive);
    QWindowSystemInterface::flushWindowSystemEvents();
    QVERIFY(!window.isPrivacyCoverShown());
    QCOMPARE(window.childAt(onDialog)->window(), &window);
    // With the cover gone, the same point must lead to the dialog or one of its children again, so
    // the dialog survived being covered.
    QVERIFY(dialog->isAncestorOf(window.childAt(onDialog)) || window.childAt(onDialog) == dialog);
}

void TstShell::blurIsGaussianWithSigma15()
{
    // A sharp black-to-white edge blurred by a Gaussian becomes the normal distribution function
    // scaled by sigma: the reference the blur is held to.
    QImage edge(400, 40, QImage::Format_ARGB32_Premultiplied);
    // The edge falls between columns 199 and 200. The image has the same colours in every row, so
    // blurring vertically changes nothing and one row is enough to read.
    QPainter painter(&edge);
    painter.fillRect(0, 0, 200, 40, Qt::black);
    painter.fillRect(200, 0, 200, 40, Qt::white);
    // Painting must be finished before the image is used as a source.
    painter.end();

    const QImage blurred = gaussianBlurred(edge, 15.0);
    double worst = 0;
    // Covers 60 pixels on each side of the edge, which is four sigma, where practically the whole
    // transition takes place.
    for (int x = 140; x < 260; ++x) {
        // Measures from the pixel's centre, so columns 199 and 200 lie at -0.5 and +0.5. For x =
        // 214 the distance is 14.5, phi(14.5 / 15) is about 0.833, and the expected value about
        // 212.
        const double distance = (x + 0.5) - 200.0;
        const double expected = 255.0 * phi(distance / 15.0);
        worst = std::max(worst, std::abs(qRed(blurred.pixel(x, 20)) - expected));
    }
    QVERIFY2(worst <= 4.0, qPrintable(u"largest difference %1 of 255"_s.arg(worst)));
    // Well away from the edge the blur leaves the colours alone.
    QCOMPARE(qRed(blurred.pixel(10, 20)), 0);
    // Column 390 is only 10 pixels from the image's border, less than one sigma, so pure white
    // here also shows that nothing dark is mixed in from beyond the border.
    QCOMPARE(qRed(blurred.pixel(390, 20)), 255);
}

void TstShell::fileDialogsAskAsTheyShould()
{
    ShownWindow w;
    QTemporaryDir folder;
    const QString existing = folder.filePath(u"vazuzizadaz_export.csv"_s);
    {
        // The file must exist beforehand, or the save dialog would have nothing to ask about. The
        // inner scope closes it before the dialog opens.
        QFile file(existing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("site\n");
    }
    QtFileDialogs dialogs(&w.window);

    // The save dialog: its title, the suggested name, one filter, and a question before replacing.
    bool askedToReplace = false;
    // Filled in by the timer's lambda and compared after the dialog has closed. Capturing them by
    // reference works because saveFile returns only once the dialog is finished.
    QString title, suggested;
    QStringList filters;
    QTimer::singleShot(100, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        // The title, suggested name and filters are read before the test changes the folder and
        // the selection, so they are what the user would first see.
        title = dialog->windowTitle();
        suggested = QFileInfo(dialog->selectedFiles().value(0)).fileName();
        filters = dialog->nameFilters();
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        dialog->setDirectory(folder.path());
        dialog->selectFile(existing);
        // Has to be scheduled before Save is clicked: the click opens the question in an event
        // loop of its own and doesn't return until it is answered.
        QTimer::singleShot(100, [&] {
            auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            askedToReplace = question != nullptr;
            if (question)
                question->button(QMessageBox::Yes)->click();
        });
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    });
    const auto saved = dialogs.saveFile(u"Guardar exportación"_s, u"vazuzizadaz_export.csv"_s, u"csv"_s);
    QCOMPARE(title, u"Guardar exportación"_s);
    QCOMPARE(suggested, u"vazuzizadaz_export.csv"_s);
    QCOMPARE(filters, QStringList{u"CSV (*.csv)"_s});
    QVERIFY(askedToReplace);
    // The result is the full path of the chosen file, not just its name.
    QCOMPARE(saved, std::optional<QString>(existing));

    // The open dialog: existing files of the one extension; cancelling gives nothing.
    QTimer::singleShot(100, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
        QCOMPARE(dialog->nameFilters(), QStringList{u"CSV (*.csv)"_s});
        // Cancels the dialog, which ends its event loop and lets openFile return without a path.
        dialog->reject();
    });
    QCOMPARE(dialogs.openFile(u"Importar"_s, u"csv"_s), std::nullopt);
}

// What a later start of the program asks of the running one: its window restored, in front and
// with the keyboard, even from behind another window and minimised.
void TstShell::bringToFrontRestoresAndActivates()
{
    ShownWindow w;
    MainWindow& window = w.window;
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A second top-level window takes the activation away, so the window under test is both
    // minimised and in the background when it is called back.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    window.showMinimized();
    QVERIFY(window.isMinimized());

    // Created just before the call, so the capture is compared with what bringToFront writes and
    // not with output from the setup.
    const ConsoleCapture console;
    window.bringToFront();
    QVERIFY(!window.isMinimized());
    QVERIFY(window.isVisible());
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QCOMPARE(console.lines(),
             QStringList{u"Se abrió Vazuzi Zadaz de nuevo: se muestra la ventana que ya estaba abierta."_s});
}

void TstShell::noticeIsAnnouncedAsAnAlert()
{
    ShownWindow w;
    // Must exist before the notice is shown, since the announcement is made at that moment.
    A11y::EventSpy events;
    // Checked first because the counts below mean nothing unless accessibility events are being
    // recorded.
    QVERIFY(A11y::EventSpy::isActive());
    auto* bar = w.window.findChild<QWidget*>(u"noticeBar"_s);
    QAccessibleInterface* node = A11y::of(bar);
    QCOMPARE(node->role(), QAccessible::AlertMessage);

    w.window.notices().show(u"Contraseña maestra incorrecta."_s);
    // The accessible name follows the text of the notice, so a reader that asks the node gets the
    // same words as the announcement.
    QCOMPARE(node->text(QAccessible::Name), u"Contraseña maestra incorrecta."_s);
    QVERIFY(!node->state().invisible);
    const auto alerts = events.of(QAccessible::Alert, bar);
    QCOMPARE(alerts.size(), 1);
    QCOMPARE(alerts.first().name, u"Contraseña maestra incorrecta."_s);

    // A notice that replaces one still shown is announced as well: it appears anew.
    events.clear();
    w.window.notices().show(u"Guardado"_s, NoticeColour::Success);
    QCOMPARE(events.of(QAccessible::Alert, bar).size(), 1);
    // The show event proves that the bar was shown afresh and did not just change its text while
    // staying visible.
    QCOMPARE(events.of(QAccessible::ObjectShow, bar).size(), 1);
    QCOMPARE(node->text(QAccessible::Name), u"Guardado"_s);

    // It is also reachable over an open dialog.
    Answer answer;
    auto task = awaitDialog(w.window.navigator(), new TestDialog(false), answer);
    // Walks the accessible tree from the window while the dialog is open; the bar's node must
    // still be among its descendants and not be shut out by the dialog.
    const QList<QAccessibleInterface*> nodes = A11y::tree(A11y::of(&w.window));
    QVERIFY(nodes.contains(node));
}

void TstShell::enterPressesButtons_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("push button") << u"push"_s;
    QTest::newRow("tool button") << u"tool"_s;
}

// Sends keys to one added button inside an open dialog and follows its click count, which grows by
// one for each key that presses it.
void TstShell::enterPressesButtons()
{
    QFETCH(QString, kind);
    ShownWindow w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    // Inside a dialog of the window, where Qt's buttons would answer Space only.
    auto* dialog = new TestDialog(false);
    QAbstractButton* button = nullptr;
    if (kind == u"push"_s)
        button = new QPushButton(u"Hacer"_s, dialog);
    else
        button = new QToolButton(dialog);
    // Added before the dialog is opened, so the button is laid out and shown together with the
    // rest and can take the focus.
    dialog->layout()->addWidget(button);
    QSignalSpy clicks(button, &QAbstractButton::clicked);
    Answer answer;
    auto task = awaitDialog(w.window.navigator(), dialog, answer);
    button->setFocus(Qt::TabFocusReason);
    // Return on the main block and Enter on the keypad are different key codes in Qt, so both are
    // tried, the second with the keypad modifier a real one carries.
    QTest::keyClick(button, Qt::Key_Return);
    QCOMPARE(clicks.count(), 1);
    QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(clicks.count(), 2);
    QTest::keyClick(button, Qt::Key_Space);
    QCOMPARE(clicks.count(), 3);
    // With a modifier it is another shortcut, not a press.
    QTest::keyClick(button, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(clicks.count(), 3);
    // None of the keys reached the dialog's OK button, which would have closed it with an answer.
    QVERIFY(!answer.value);
}

// Expands to the main function, which creates the application object and runs the slots of the
// class.
QTEST_MAIN(TstShell)
void TstShell::fileDialogsStartInDocumentsOrHome_data()
{
    QTest::addColumn<bool>("hasDocuments");
    QTest::newRow("with a Documents folder") << true;
    QTest::newRow("without one") << false;
}

void TstShell::fileDialogsStartInDocumentsOrHome()
{
    QFETCH(bool, hasDocuments);
    // A temporary folder plays the home directory, so the result depends neither on the real one
    // nor on its contents.
    QTemporaryDir home;
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    // Runs on every way out of the function, including a failed check, which returns early;
    // without it the changed environment would leak into later tests.
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", savedHome);
        // qgetenv returns a null array for a variable that is not set, as opposed to one set to
        // nothing. Such a variable is removed again instead of being left behind empty.
        if (savedConfig.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", savedConfig);
    });
    qputenv("HOME", home.path().toUtf8());
    // On Linux Qt reads the location of the Documents folder from a file in the configuration
    // directory. Pointing that inside the temporary home keeps the user's own settings out of the
    // test.
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(u".config"_s).toUtf8());
    const QString documents = QDir(home.path()).filePath(u"Documents"_s);
    if (hasDocuments)
        QVERIFY(QDir().mkpath(documents));
    // canonicalFilePath resolves symbolic links, so both sides compare equal even if the temporary
    // folder is reached through one. It returns an empty string for a path that doesn't exist, so
    // the folder has to be created first.
    const QString expected = QFileInfo(hasDocuments ? documents : home.path()).canonicalFilePath();

    ShownWindow w;
    QtFileDialogs dialogs(&w.window);
    QString openFolder, openName, saveFolder, saveName;
    QTimer::singleShot(100, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        openFolder = QFileInfo(dialog->directory().absolutePath()).canonicalFilePath();
        // This is the object name Qt's own file dialog gives its name field, so the lookup depends
        // on the dialog not being the platform's native one.
        openName = dialog->findChild<QLineEdit*>(u"fileNameEdit"_s)->text();
        dialog->reject();
    });
    QCOMPARE(dialogs.openFile(u"Importar"_s, u"csv"_s), std::nullopt);
    QTimer::singleShot(100, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        saveFolder = QFileInfo(dialog->directory().absolutePath()).canonicalFilePath();
        saveName = dialog->findChild<QLineEdit*>(u"fileNameEdit"_s)->text();
        dialog->reject();
    });
    // A cancelled save gives no path either, even though a name was suggested.
    QCOMPARE(dialogs.saveFile(u"Guardar exportación"_s, u"vazuzizadaz_export.csv"_s, u"csv"_s), std::nullopt);

    QCOMPARE(openFolder, expected);
    QCOMPARE(openName, QString()); // nothing typed for the user
    QCOMPARE(saveFolder, expected);
    QCOMPARE(saveName, u"vazuzizadaz_export.csv"_s);
}

#include "tst_shell.moc"
