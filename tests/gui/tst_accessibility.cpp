/*
 * Brings twenty named screens and dialogs up in a ScreenHarness and checks them as keyboard and
 * screen reader users meet them. A table row carries only a screen name; showScreen turns it into
 * stored data, a page and, where needed, clicks that lead to a dialog. Each test then looks at the
 * focused widget, the accessibility tree of the window or the list of widgets Tab visits.
 * showScreen must succeed before anything is examined, since the checks read whatever dialog or
 * page is on top at that moment. Three tests share one table, and a fourth has its own with the
 * expected dialog names.
 */
#include "accessibility_helpers.h"
#include "settings_test_helpers.h"

#include "screens/api_token_dialog.h"
#include "screens/auto_lock_dialog.h"
#include "screens/confirmation_dialog.h"
#include "screens/import_screen.h"
#include "screens/login_screen.h"
#include "screens/manage_categories_screen.h"
#include "screens/master_password_dialog.h"
#include "screens/new_category_dialog.h"
#include "screens/restore_screen.h"
#include "screens/setup_screen.h"
#include "screens/welcome_screen.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>

using namespace Qt::StringLiterals;
using namespace SettingsTest;

namespace {

// Ends without doing anything. It fills the callback that NewCategoryDialog takes, so the dialog
// can be shown with no store behind it.
QCoro::Task<> nothing(QString)
{
    co_return;
}

// Brings the named screen or dialog up as a person reaches it, with content in it.
bool showScreen(ScreenHarness& h, const QString& screen)
{
    // One key serves the whole call: the records are added with it and the page is opened with it,
    // so the two must not be given different keys.
    const VaultKey key = ScreenHarness::randomKey();
    // Two entries differ on purpose: Banco has a category, a URL and notes on two lines, Correo
    // has none of these. Row 0 must stay Banco, because the dialog table below expects "details"
    // to be named after it.
    const auto overHome = [&] {
        const qint64 category = h.addCategory(key, u"Trabajo"_s);
        h.addEntry(key, {{u"site"_s, u"Banco"_s},
                         {u"username"_s, u"ana@example.com"_s},
                         {u"password"_s, u"S3creta!"_s},
                         {u"url"_s, u"https://banco.example"_s},
                         {u"notes"_s, u"primera\nsegunda"_s},
                         {u"category_id"_s, category}});
        h.addEntry(key, {{u"site"_s, u"Correo"_s}, {u"username"_s, u"ana"_s}, {u"password"_s, u"otra"_s}});
        return h.openHome(key) != nullptr;
    };
    // The home page is opened first, so the dialog has a page underneath as it does in use.
    const auto dialogOverHome = [&](Dialog* dialog) {
        if (!overHome())
            return false;
        // The result of showDialog can be awaited, as a coroutine would do to get the answer. It
        // is dropped here because the checks need the dialog open, not its answer.
        h.navigator().showDialog(dialog);
        return true;
    };
    // The vault is stored before any branch builds a page, so pages that look for one on opening
    // find it.
    storeVault(h);

    if (screen == u"welcome"_s) {
        h.window.showFirstPage(new WelcomeScreen(h.ui()));
    } else if (screen == u"setup"_s) {
        h.window.showFirstPage(new SetupScreen(h.ui()));
        ScreenHarness::type(h.find(u"masterPasswordInput"_s), u"abc"_s); // the meter shows
    } else if (screen == u"login"_s) {
        h.window.showFirstPage(new LoginScreen(h.ui()));
    } else if (screen == u"restore"_s) {
        h.window.showFirstPage(new RestoreScreen(h.ui()));
    } else if (screen == u"home"_s) {
        return overHome();
    } else if (screen == u"empty home"_s) {
        return h.openHome(key) != nullptr;
    } else if (screen == u"add sheet"_s) {
        if (!overHome())
            return false;
        ScreenHarness::click(h.find(u"addButton"_s));
        return dialogIs(h, u"actionSheet"_s);
    } else if (screen == u"details"_s) {
        if (!overHome())
            return false;
        h.clickRow(0);
        return dialogIs(h, u"passwordDetailsDialog"_s);
    } else if (screen == u"form"_s) {
        if (!overHome())
            return false;
        // The form is reached through the details of row 0 and their edit button. Each dialog is
        // confirmed before the next click, because h.find looks for a widget of the dialog that
        // must already be up.
        h.clickRow(0);
        if (!dialogIs(h, u"passwordDetailsDialog"_s))
            return false;
        ScreenHarness::click(h.find(u"editButton"_s));
        if (!dialogIs(h, u"passwordFormDialog"_s))
            return false;
        ScreenHarness::type(h.find(u"passwordInput"_s), u"x"_s); // the meter shows
    } else if (screen == u"new category"_s) {
        return dialogOverHome(new NewCategoryDialog(nothing));
    } else if (screen == u"settings"_s) {
        return openSettings(h, key) != nullptr;
    } else if (screen == u"idle time"_s) {
        return dialogOverHome(new AutoLockDialog);
    } else if (screen == u"token"_s) {
        return dialogOverHome(new ApiTokenDialog(
            QString(), [](const QString&) {}, false));
    } else if (screen == u"export password"_s) {
        return dialogOverHome(new MasterPasswordDialog(u"Confirmar Contraseña Maestra"_s, u"Confirmar"_s));
    } else if (screen == u"export warning"_s) {
        // Set before the tile is clicked, so the authenticator answers yes and the export goes on
        // to its warning.
        h.ctx.authenticator->verifies = true;
        if (!openSettings(h, key))
            return false;
        ScreenHarness::click(tile(h, u"exportTile"_s));
        return dialogIs(h, u"exportWarningDialog"_s);
    } else if (screen == u"close vault"_s) {
        if (!openSettings(h, key))
            return false;
        ScreenHarness::click(tile(h, u"closeVaultTile"_s));
        return dialogIs(h, u"closeVaultDialog"_s);
    } else if (screen == u"categories"_s) {
        h.addCategory(key, u"Casa"_s);
        h.addCategory(key, u"Trabajo"_s);
        auto* page = new ManageCategoriesScreen(h.ui(), key);
        // The spy is made before the page is shown. wait() returns true only for a signal that
        // arrives while it is waiting, so this relies on the list finishing from the event loop
        // and not inside showFirstPage.
        QSignalSpy loaded(page, &ManageCategoriesScreen::loadFinished);
        h.window.showFirstPage(page);
        return loaded.wait(10000);
    } else if (screen == u"import"_s) {
        h.window.showFirstPage(new ImportScreen(h.ui(), key));
    } else if (screen == u"import result"_s) {
        const QString path = QDir(h.ctx.folder()).filePath(u"entradas.csv"_s);
        QFile file(path);
        // One complete row and one with a single field out of three, so the result page has both
        // an accepted and a short line to report.
        if (!file.open(QIODevice::WriteOnly) || file.write("site,username,password\nuno.com,ana,1\ncorta\n") < 0)
            return false;
        file.close();
        // The answer is queued before the click, so the button gets this path instead of opening a
        // file dialog.
        h.ctx.fileDialogs->openAnswers.push_back(path);
        h.window.showFirstPage(new ImportScreen(h.ui(), key));
        ScreenHarness::click(h.find(u"selectFileButton"_s));
        // The import runs from the event loop. The button that offers another import is taken as
        // the sign that the result is on screen.
        return QTest::qWaitFor([&] { return h.find(u"importAnotherButton"_s) != nullptr; }, 30000);
    } else if (screen == u"import preview"_s) {
        const QString path = QDir(h.ctx.folder()).filePath(u"chrome.csv"_s);
        QFile file(path);
        // These headers lead to a preview that waits for confirmation, while the
        // site,username,password file above goes on to a result. The second row has a name and
        // nothing else.
        if (!file.open(QIODevice::WriteOnly) ||
            file.write("name,url,username,password\nuno.com,https://uno.com,ana,1\ndos.com,,,\n") < 0)
            return false;
        file.close();
        h.ctx.fileDialogs->openAnswers.push_back(path);
        h.window.showFirstPage(new ImportScreen(h.ui(), key));
        ScreenHarness::click(h.find(u"selectFileButton"_s));
        return QTest::qWaitFor([&] { return h.find(u"confirmImportButton"_s) != nullptr; }, 30000);
    } else {
        // A name without a branch is a failure, so a misspelt table row stops at
        // QVERIFY(showScreen(...)) instead of passing on an empty window.
        return false;
    }
    return true;
}

// Each string is both the row's label and the value given to showScreen, so it must match one of
// the branches there letter for letter. A new screen needs a branch and an entry here.
void addScreens()
{
    QTest::addColumn<QString>("screen");
    for (const char* screen :
         {"welcome",       "setup",           "login",          "restore",      "home",       "empty home",
          "add sheet",     "details",         "form",           "new category", "settings",   "idle time",
          "token",         "export password", "export warning", "close vault",  "categories", "import",
          "import result", "import preview"})
        QTest::newRow(screen) << QString::fromLatin1(screen);
}

} // namespace

// Every screen and dialog, as a keyboard and a screen reader meet them.
class TstAccessibility : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keyboardLandsOnTheScreen_data() { addScreens(); }
    void keyboardLandsOnTheScreen();
    void everyStopHasAName_data() { addScreens(); }
    void everyStopHasAName();
    void tabFollowsReadingOrder_data() { addScreens(); }
    void tabFollowsReadingOrder();
    void dialogsAreDialogsOverAnUnreachablePage_data();
    void dialogsAreDialogsOverAnUnreachablePage();
};

// The focus may be set from a queued event after the screen appears, so the check is repeated
// until it holds or times out. isAncestorOf is false for the widget itself, so focus resting on
// the page or dialog as a whole does not count; it must be on something inside.
void TstAccessibility::keyboardLandsOnTheScreen()
{
    QFETCH(QString, screen);
    ScreenHarness h;
    QVERIFY(showScreen(h, screen));
    // A screen reader starts reading where the keyboard is: inside what was just shown.
    QWidget* top = h.dialog() ? static_cast<QWidget*>(h.dialog()) : h.page();
    QTRY_VERIFY2(QApplication::focusWidget() && top->isAncestorOf(QApplication::focusWidget()),
                 qPrintable(A11y::describe(A11y::of(QApplication::focusWidget()))));
}

// Names are checked from two sides: the stops found in the accessibility tree, then the widgets
// Tab really reaches. A widget missing from the tree would pass the first check and fail the
// second.
void TstAccessibility::everyStopHasAName()
{
    QFETCH(QString, screen);
    ScreenHarness h;
    QVERIFY(showScreen(h, screen));
    QVERIFY(deliverPostedEvents()); // layouts and names set from queued calls are in place
    const QStringList unnamed = A11y::unnamedStops(&h.window);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(u"; "_s)));
    // Every stop Tab reaches is named too (whatever the tree says).
    for (QWidget* stop : A11y::tabCycle()) {
        QAccessibleInterface* node = A11y::of(stop);
        // A name made only of blanks counts as missing. The node is tested for null first, since a
        // widget may have no accessible interface.
        QVERIFY2(node && !node->text(QAccessible::Name).trimmed().isEmpty(), qPrintable(A11y::describe(node)));
    }
}

void TstAccessibility::tabFollowsReadingOrder()
{
    QFETCH(QString, screen);
    ScreenHarness h;
    QVERIFY(showScreen(h, screen));
    // The cycle is collected only once something holds the focus.
    QTRY_VERIFY(QApplication::focusWidget());
    const QList<QWidget*> cycle = A11y::tabCycle();
    // With fewer than two stops there is no order to compare, and the check below would prove
    // nothing.
    QVERIFY(cycle.size() >= 2);
    QWidget* top = h.dialog() ? static_cast<QWidget*>(h.dialog()) : h.page();
    // The two loops check opposite directions: no stop lies outside the top page or dialog, and no
    // expected stop inside it is left out.
    for (QWidget* stop : cycle)
        QVERIFY2(top->isAncestorOf(stop), qPrintable(A11y::stopName(stop)));
    for (QWidget* expected : A11y::expectedStops(top))
        QVERIFY2(cycle.contains(expected), qPrintable(u"Tab never reaches "_s + A11y::stopName(expected)));
    const QString broken = A11y::readingOrderBreak(cycle);
    QVERIFY2(broken.isEmpty(), qPrintable(broken));
}

// The name is what the dialog must announce. For the details it is the entry's site, for the
// others the title.
void TstAccessibility::dialogsAreDialogsOverAnUnreachablePage_data()
{
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("name");
    QTest::newRow("details") << u"details"_s << u"Banco"_s;
    QTest::newRow("sheet") << u"add sheet"_s << u"Agregar"_s;
    QTest::newRow("confirmation") << u"close vault"_s << u"¿Cerrar Bóveda?"_s;
    QTest::newRow("form") << u"form"_s << u"Editar Contraseña"_s;
}

void TstAccessibility::dialogsAreDialogsOverAnUnreachablePage()
{
    QFETCH(QString, screen);
    QFETCH(QString, name);
    ScreenHarness h;
    QVERIFY(showScreen(h, screen));
    // Kept so the end of the test can tell that this same widget came back, not merely some page.
    QWidget* page = h.page();

    QAccessibleInterface* dialog = A11y::of(h.dialog());
    QCOMPARE(dialog->role(), QAccessible::Dialog);
    QCOMPARE(dialog->text(QAccessible::Name), name);
    QVERIFY(dialog->state().modal);
    // Nothing of the page below is in the tree a screen reader walks…
    for (QAccessibleInterface* node : A11y::tree(A11y::of(&h.window))) {
        // A node may belong to something that is not a widget, and those are passed over. The page
        // is compared separately because isAncestorOf does not include the widget itself.
        auto* widget = qobject_cast<QWidget*>(node->object());
        QVERIFY2(!widget || (widget != page && !page->isAncestorOf(widget)), qPrintable(A11y::describe(node)));
    }
    // …nor does Tab ever get there.
    for (QWidget* stop : A11y::tabCycle())
        QVERIFY2(h.dialog()->isAncestorOf(stop), qPrintable(A11y::stopName(stop)));

    // Closed, the page is back for both.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // Escape went to the focused widget; the dialog may leave later, from the event loop, so the
    // tree is read again only after the count drops to 0.
    QTRY_COMPARE(h.navigator().dialogCount(), 0);
    const QList<QAccessibleInterface*> nodes = A11y::tree(A11y::of(&h.window));
    QVERIFY(
        std::any_of(nodes.begin(), nodes.end(), [page](QAccessibleInterface* node) { return node->object() == page; }));
}

QTEST_MAIN(TstAccessibility)
#include "tst_accessibility.moc"
