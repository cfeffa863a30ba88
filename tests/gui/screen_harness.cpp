/*
 * Drives the real main window the way a person would, for the GUI tests. The constructor prepares
 * the context, builds and shows the window and starts recording notices; after that, tests open
 * pages, send mouse and key events and read back what is on screen. Pages and dialogs are looked
 * up through the navigator at each call instead of being stored, so the helpers follow page
 * changes. Waiting runs the event loop with a time limit, and running out is reported as false or
 * null.
 */
#include "screen_harness.h"

#include "platform/pref_keys.h"
#include "protocol/random_source.h"
#include "screens/home_page.h"
#include "screens/login_screen.h"
#include "shell/auto_lock_service.h"
#include "shell/widgets/page_header.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The window arms the idle lock as it is built, so the setting goes in first.
AppContext& withIdleLockOff(TestContext& ctx)
{
    // Zero minutes means the idle lock stays off.
    ctx->preferences().setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 0);
    return ctx.context();
}

} // namespace

// ctx is declared before window, so it is complete when withIdleLockOff changes it, and it
// outlives the window.
ScreenHarness::ScreenHarness(double timeScale, const std::function<void(AppContext::Services&)>& adjustContext)
    : ctx(timeScale, adjustContext)
    , window(withIdleLockOff(ctx))
{
    window.autoLock().setLoginScreenFactory([this] { return new LoginScreen(window.ui()); });
    // Both lists grow together, so the colour at an index belongs to the text at that index.
    QObject::connect(&window.notices(), &Notices::shown, [this](const QString& text, NoticeColour colour) {
        notices.append(text);
        noticeColours.append(colour);
    });
    window.resize(960, 680);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
}

ScreenHarness::~ScreenHarness() = default;

namespace {

// Key by key as a keyboard sends them; characters beyond ASCII arrive as the text of one key
// press (a pair of surrogates together), as an input method delivers them.
void sendKeys(QWidget* field, const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // ASCII characters have a key of their own that keyClick can press.
        if (c.unicode() < 0x80) {
            QTest::keyClick(field, c.toLatin1());
        } else {
            // A character outside the basic plane takes two QChars, which must travel in one
            // event; the loop then skips the second. A high surrogate at the very end goes alone.
            const qsizetype length = c.isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
            QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, text.mid(i, length), Qt::NoModifier);
            i += length - 1;
        }
    }
}

} // namespace

// The click gives the field focus. Text already there is kept, and the new text goes in at the
// cursor.
void ScreenHarness::type(QWidget* field, const QString& text)
{
    click(field);
    sendKeys(field, text);
}

// Select all and delete empty the field first, so an empty text simply clears it.
void ScreenHarness::replaceText(QWidget* field, const QString& text)
{
    click(field);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Delete);
    sendKeys(field, text);
}

void ScreenHarness::click(QWidget* widget, QPoint at)
{
    // A null point, which is also (0, 0), stands for the centre, so that exact corner cannot be
    // asked for.
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at.isNull() ? widget->rect().center() : at);
}

MyHomePage* ScreenHarness::openHome(const VaultKey& key)
{
    auto* home = new MyHomePage(ui(), MyHomePage::kTitle, key);
    // wait() counts only signals that arrive while it is waiting, so the load has to finish after
    // showFirstPage returns.
    QSignalSpy loaded(home, &MyHomePage::loadFinished);
    window.showFirstPage(home);
    if (!loaded.wait(30000))
        return nullptr;
    return home;
}

void ScreenHarness::lock()
{
    window.autoLock().lockNow();
    // Page pointers taken before the lock are dangling from here on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool ScreenHarness::waitForPage(const QString& objectName, int timeoutMs)
{
    // The page is fetched anew on each pass, and the null check covers moments when none is shown.
    return QTest::qWaitFor([&] { return page() && page()->objectName() == objectName; }, timeoutMs);
}

QListView* ScreenHarness::list()
{
    return page() ? page()->findChild<QListView*>(u"passwordList"_s) : nullptr;
}

// A missing or hidden list gives an empty result, the same as a list without rows.
QStringList ScreenHarness::shownSites()
{
    QStringList sites;
    QListView* view = list();
    if (!view || !view->isVisible())
        return sites;
    // Reads the model, so rows scrolled out of view are included.
    for (int row = 0; row < view->model()->rowCount(); ++row)
        sites.append(view->model()->index(row, 0).data().toString());
    return sites;
}

QString ScreenHarness::countLine()
{
    auto* header = page() ? page()->findChild<PageHeader*>() : nullptr;
    return header ? header->subtitleLabel()->text() : QString();
}

// Needs a page with the list on it and a valid row.
void ScreenHarness::clickRow(int row)
{
    QListView* view = list();
    const QModelIndex index = view->model()->index(row, 0);
    // Must come before visualRect: a row outside the visible part has a rectangle beyond the
    // viewport, and the click would miss it.
    view->scrollTo(index);
    click(view->viewport(), view->visualRect(index).center());
}

qint64 ScreenHarness::addEntry(const VaultKey& key, const QVariantMap& values)
{
    return waitFor(ctx->database().addPassword(values, key));
}

qint64 ScreenHarness::addCategory(const VaultKey& key, const QString& name)
{
    return waitFor(ctx->database().addCategory(name, key));
}

bool dialogIs(ScreenHarness& h, const QString& name)
{
    return QTest::qWaitFor([&] { return h.dialog() && h.dialog()->objectName() == name; }, 10000);
}

bool noDialog(ScreenHarness& h)
{
    return QTest::qWaitFor([&] { return h.navigator().dialogCount() == 0; }, 30000);
}

VaultKey ScreenHarness::randomKey()
{
    // The key differs on every call, so a test must keep the one it used to read its entries back.
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    systemRandom().fill(bytes);
    return VaultKey(bytes);
}
