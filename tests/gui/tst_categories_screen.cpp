/*
 * Works the category screen through its list, its rename dialog and its delete dialog, and
 * compares what is shown with what the database holds. Tests add encrypted categories, open the
 * screen through the settings and act on a row found by its visible name. A successful change
 * closes the dialog and reloads the list, which reloaded detects through a spy on loadFinished; a
 * refused or pointless one leaves the dialog open and the list alone. The database answers from
 * the event loop and in order, so reading the names back also waits for changes asked for earlier.
 */
#include "settings_test_helpers.h"

#include "../transfer/vault_fixture.h"
#include "crypto/crypto_service.h"
#include "screens/manage_categories_screen.h"

#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QToolButton>

using namespace Qt::StringLiterals;
using namespace SettingsTest;

namespace {

// The names listed, top to bottom.
QStringList shownNames(ScreenHarness& h)
{
    // findChildren says nothing about the position on screen, so the rows are sorted by their y.
    // Rows that are not visible are left out, so one that is still in the tree but no longer shown
    // does not count.
    QList<QWidget*> rows = h.page()->findChildren<QWidget*>(u"categoryRow"_s);
    std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    QStringList names;
    for (QWidget* row : rows) {
        if (row->isVisible())
            names.append(row->findChild<QLabel*>(u"categoryName"_s)->text());
    }
    return names;
}

// Finds a visible row by the exact text on it, so a name that cannot be decrypted is found by its
// failure text. Gives null when no row matches; callers use the result directly and must ask for a
// name that is listed.
QWidget* rowOf(ScreenHarness& h, const QString& name)
{
    for (QWidget* row : h.page()->findChildren<QWidget*>(u"categoryRow"_s)) {
        if (row->isVisible() && row->findChild<QLabel*>(u"categoryName"_s)->text() == name)
            return row;
    }
    return nullptr;
}

// Reads the names from the database and decrypts them with the key, without going through the
// screen. The sort is by character code, capitals before small letters, which differs from the
// order on screen. Waiting for the answer also lets earlier statements finish, and some tests
// depend on that.
QStringList storedNames(ScreenHarness& h, const VaultKey& key)
{
    QStringList names;
    for (const Record& category : waitFor(h.ctx->database().getAllCategories()))
        names.append(CryptoService().decrypt(category.value(u"name"_s).toString(), key));
    names.sort();
    return names;
}

// Opens the category screen from the settings and waits for its list.
ManageCategoriesScreen* openCategories(ScreenHarness& h, const VaultKey& key, bool overHome = true)
{
    // Passed on as given; unreadableListIsReported is the caller that asks for false.
    if (!openSettings(h, key, overHome))
        return nullptr;
    h.click(tile(h, u"manageCategoriesTile"_s));
    if (!h.waitForPage(u"manageCategoriesScreen"_s))
        return nullptr;
    // The cast relies on the page name confirmed just above.
    auto* screen = static_cast<ManageCategoriesScreen*>(h.page());
    // The screen may be up before its rows are, and clicking needs the rows.
    if (!QTest::qWaitFor([&] { return !screen->isLoading(); }, 30000))
        return nullptr;
    return screen;
}

// Both conditions are needed: isLoading is also false before the reload begins, and the count
// shows that one has ended. The spy must be created after the first load and before the click that
// causes the change.
bool reloaded(ManageCategoriesScreen* screen, QSignalSpy& loads)
{
    return QTest::qWaitFor([&] { return loads.count() > 0 && !screen->isLoading(); }, 30000);
}

} // namespace

// The category screen: the list and its two dialogs.
class TstCategoriesScreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyVault();
    void listedByNameIgnoringCase();
    void renameSavesOnlyAChangedName_data();
    void renameSavesOnlyAChangedName();
    void renameDismissed_data();
    void renameDismissed();
    void unreadableNameCanBeRenamed();
    void deleteAsksFirst_data();
    void deleteAsksFirst();
    void refusedChangeKeepsTheDialogOpen_data();
    void refusedChangeKeepsTheDialogOpen();
    void unreadableListIsReported();
    void lockWhileARenameIsStored();
};

void TstCategoriesScreen::emptyVault()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openCategories(h, ScreenHarness::randomKey()));
    QCOMPARE(h.page()->findChild<PageHeader*>()->titleLabel()->text(), u"Gestionar Categorías"_s);
    auto* empty = h.find<QLabel>(u"emptyText"_s);
    QVERIFY(empty->isVisible());
    QCOMPARE(empty->text(), u"No has creado ninguna categoría."_s);
    QVERIFY(shownNames(h).isEmpty());
}

void TstCategoriesScreen::listedByNameIgnoringCase()
{
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    // Added in an order that is neither the expected one nor the case-sensitive one, which would
    // put Beta before alpha.
    for (const QString& name : {u"gamma"_s, u"alpha"_s, u"Beta"_s})
        h.addCategory(key, name);
    // A deleted category must not be listed, although its record was in the table.
    const qint64 gone = h.addCategory(key, u"borrada"_s);
    waitFor(h.ctx->database().deleteCategory(gone));
    QVERIFY(openCategories(h, key));

    QCOMPARE(shownNames(h), (QStringList{u"alpha"_s, u"Beta"_s, u"gamma"_s}));
    QWidget* row = rowOf(h, u"Beta"_s);
    QCOMPARE(row->findChild<QToolButton*>(u"renameButton"_s)->toolTip(), u"Renombrar"_s);
    QCOMPARE(row->findChild<QToolButton*>(u"deleteButton"_s)->toolTip(), u"Eliminar"_s);
    QVERIFY(!h.find(u"emptyText"_s)->isVisible());
}

// The typed name is trimmed and then compared with the old one. "  Trabajo  " becomes "Trabajo",
// which is no change, and blanks alone become nothing; neither is saved. Letter case does count,
// so "trabajo" is a new name.
void TstCategoriesScreen::renameSavesOnlyAChangedName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QString>("expected");
    QTest::newRow("same name with blanks around") << u"  Trabajo  "_s << false << u"Trabajo"_s;
    QTest::newRow("only blanks") << u"   "_s << false << u"Trabajo"_s;
    QTest::newRow("other letter case") << u"trabajo"_s << true << u"trabajo"_s;
    QTest::newRow("new name, trimmed") << u"  Oficina "_s << true << u"Oficina"_s;
}

void TstCategoriesScreen::renameSavesOnlyAChangedName()
{
    QFETCH(QString, typed);
    QFETCH(bool, saved);
    QFETCH(QString, expected);
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    h.addCategory(key, u"Trabajo"_s);
    // A second category, to show that renaming one leaves the other as it was.
    h.addCategory(key, u"Casa"_s);
    auto* screen = openCategories(h, key);
    QVERIFY(screen);

    h.click(rowOf(h, u"Trabajo"_s)->findChild<QToolButton*>(u"renameButton"_s));
    QVERIFY(dialogIs(h, u"renameCategoryDialog"_s));
    QCOMPARE(dialogTitle(h), u"Renombrar Categoría"_s);
    auto* field = h.find<QLineEdit>(u"categoryNameInput"_s);
    QCOMPARE(field->text(), u"Trabajo"_s);
    QTRY_VERIFY(field->hasFocus()); // focused at once: typing replaces nothing by accident
    QCOMPARE(h.find<QPushButton>(u"saveButton"_s)->text(), u"Guardar"_s);

    // Made after the first load, so its count starts at zero and any signal belongs to the save.
    QSignalSpy loads(screen, &ManageCategoriesScreen::loadFinished);
    h.replaceText(field, typed);
    h.click(h.find(u"saveButton"_s));
    if (saved) {
        QVERIFY(noDialog(h));
        QVERIFY(reloaded(screen, loads));
    } else {
        // An ignored save shows no sign of its own, so pending events are delivered before
        // checking that the dialog is still there with the text as typed.
        QVERIFY(deliverPostedEvents());
        QVERIFY(dialogIs(h, u"renameCategoryDialog"_s));
        QCOMPARE(h.find<QLineEdit>(u"categoryNameInput"_s)->text(), typed);
    }
    // Casa sorts before each of the expected names, including the one in small letters, so the
    // order here is fixed.
    QCOMPARE(storedNames(h, key), (QStringList{u"Casa"_s, expected}));
    if (saved)
        QCOMPARE(shownNames(h), (QStringList{u"Casa"_s, expected}));
    QVERIFY(h.notices.isEmpty());
}

void TstCategoriesScreen::renameDismissed_data()
{
    QTest::addColumn<Dismissal>("how");
    QTest::newRow("Cancelar") << Dismissal::CancelButton;
    QTest::newRow("click outside") << Dismissal::OutsideClick;
}

void TstCategoriesScreen::renameDismissed()
{
    QFETCH(Dismissal, how);
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    h.addCategory(key, u"Trabajo"_s);
    QVERIFY(openCategories(h, key));

    h.click(rowOf(h, u"Trabajo"_s)->findChild<QToolButton*>(u"renameButton"_s));
    QVERIFY(dialogIs(h, u"renameCategoryDialog"_s));
    // The new name is typed before leaving, so the checks below prove that the text is thrown away
    // and not saved on closing.
    h.replaceText(h.find(u"categoryNameInput"_s), u"Otra"_s);
    dismiss(h, how);
    QVERIFY(noDialog(h));
    QVERIFY(deliverPostedEvents());
    QCOMPARE(storedNames(h, key), QStringList{u"Trabajo"_s});
    QCOMPARE(shownNames(h), QStringList{u"Trabajo"_s});
}

void TstCategoriesScreen::unreadableNameCanBeRenamed()
{
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    h.addCategory(ScreenHarness::randomKey(), u"de otra bóveda"_s); // will not decrypt under `key`
    auto* screen = openCategories(h, key);
    QVERIFY(screen);
    // The row is still listed, with the failure text in place of the name, so it can be picked and
    // repaired.
    QCOMPARE(shownNames(h), QStringList{CryptoService::kDecryptionFailure});

    QSignalSpy loads(screen, &ManageCategoriesScreen::loadFinished);
    h.click(rowOf(h, CryptoService::kDecryptionFailure)->findChild<QToolButton*>(u"renameButton"_s));
    QVERIFY(dialogIs(h, u"renameCategoryDialog"_s));
    h.replaceText(h.find(u"categoryNameInput"_s), u"Recuperada"_s);
    h.click(h.find(u"saveButton"_s));
    QVERIFY(noDialog(h));
    QVERIFY(reloaded(screen, loads));
    // The new name is encrypted with the current key, so the row can be read again after the
    // reload.
    QCOMPARE(shownNames(h), QStringList{u"Recuperada"_s});
}

// A string and not a Dismissal, because confirming is one of the answers; the test turns the other
// two into a Dismissal.
void TstCategoriesScreen::deleteAsksFirst_data()
{
    QTest::addColumn<QString>("answer"); // "confirm" or a way to dismiss
    QTest::newRow("Eliminar") << u"confirm"_s;
    QTest::newRow("Cancelar") << u"cancel"_s;
    QTest::newRow("click outside") << u"outside"_s;
}

void TstCategoriesScreen::deleteAsksFirst()
{
    QFETCH(QString, answer);
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    const qint64 work = h.addCategory(key, u"Trabajo"_s);
    h.addCategory(key, u"Casa"_s);
    // An entry in the category about to be deleted, to see what happens to its reference.
    const qint64 entry = h.addEntry(
        key,
        {{u"site"_s, u"intranet"_s}, {u"username"_s, u"ana"_s}, {u"password"_s, u"x"_s}, {u"category_id"_s, work}});
    auto* screen = openCategories(h, key);
    QVERIFY(screen);

    QSignalSpy loads(screen, &ManageCategoriesScreen::loadFinished);
    h.click(rowOf(h, u"Trabajo"_s)->findChild<QToolButton*>(u"deleteButton"_s));
    QVERIFY(dialogIs(h, u"deleteCategoryDialog"_s));
    QCOMPARE(dialogTitle(h), u"Eliminar Categoría"_s);
    // The question names the category, so the user can tell which one was picked.
    QCOMPARE(h.find<QLabel>(u"confirmMessage"_s)->text(),
             u"¿Estás seguro de que quieres eliminar la categoría \"Trabajo\"? Las contraseñas asociadas quedarán "
             "sin categoría."_s);
    QCOMPARE(h.find<QPushButton>(u"confirmButton"_s)->text(), u"Eliminar"_s);

    if (answer == u"confirm"_s) {
        h.click(h.find(u"confirmButton"_s));
        QVERIFY(noDialog(h));
        QVERIFY(reloaded(screen, loads));
        // Checked on screen and in the database, so a row that was only hidden, or a list that was
        // not refreshed, would be noticed.
        QCOMPARE(shownNames(h), QStringList{u"Casa"_s});
        QCOMPARE(storedNames(h, key), QStringList{u"Casa"_s});
    } else {
        dismiss(h, answer == u"cancel"_s ? Dismissal::CancelButton : Dismissal::OutsideClick);
        QVERIFY(noDialog(h));
        QVERIFY(deliverPostedEvents());
        QCOMPARE(shownNames(h), (QStringList{u"Casa"_s, u"Trabajo"_s}));
        QCOMPARE(storedNames(h, key), (QStringList{u"Casa"_s, u"Trabajo"_s}));
    }
    // The entry keeps its reference either way; only the category's mark changes.
    const RecordList entries = waitFor(h.ctx->database().getAllPasswords());
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().value(u"id"_s).toLongLong(), entry);
    // Still the id of the deleted category: deleting does not rewrite the entries that pointed to
    // it.
    QCOMPARE(entries.first().value(u"category_id"_s).toLongLong(), work);
    QVERIFY(h.notices.isEmpty());
}

// Each row pairs the button in the list with the dialog it opens; the test also uses the button's
// name to decide how to confirm.
void TstCategoriesScreen::refusedChangeKeepsTheDialogOpen_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("dialog");
    QTest::newRow("rename") << u"renameButton"_s << u"renameCategoryDialog"_s;
    QTest::newRow("delete") << u"deleteButton"_s << u"deleteCategoryDialog"_s;
}

void TstCategoriesScreen::refusedChangeKeepsTheDialogOpen()
{
    QFETCH(QString, button);
    QFETCH(QString, dialog);
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    h.addCategory(key, u"Trabajo"_s);
    auto* screen = openCategories(h, key);
    QVERIFY(screen);
    // Renaming and deleting both change the row; the database refuses it.
    VaultFixture::runSql(h.ctx, u"CREATE TRIGGER refuse BEFORE UPDATE ON categories "
                                "BEGIN SELECT RAISE(ABORT, 'rechazado'); END"_s);

    // Created after the screen has loaded, so the count of zero expected below means that no
    // reload followed the refusal.
    QSignalSpy loads(screen, &ManageCategoriesScreen::loadFinished);
    h.click(rowOf(h, u"Trabajo"_s)->findChild<QToolButton*>(button));
    QVERIFY(dialogIs(h, dialog));
    // The rename needs a changed name first, as an unchanged one would not be sent and the trigger
    // would never run.
    if (button == u"renameButton"_s) {
        h.replaceText(h.find(u"categoryNameInput"_s), u"Oficina"_s);
        h.click(h.find(u"saveButton"_s));
    } else {
        h.click(h.find(u"confirmButton"_s));
    }
    // The database runs its statements in turn: once a later one is answered, the refusal is in.
    QCOMPARE(storedNames(h, key), QStringList{u"Trabajo"_s});
    QVERIFY(deliverPostedEvents());
    // The dialog closes only when the store accepts the change, so after a refusal the user can
    // try again or cancel.
    QVERIFY(dialogIs(h, dialog));
    QCOMPARE(loads.count(), 0);
    QCOMPARE(shownNames(h), QStringList{u"Trabajo"_s});
    QVERIFY(h.notices.isEmpty());
}

void TstCategoriesScreen::unreadableListIsReported()
{
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    h.addCategory(key, u"Trabajo"_s);
    // Dropped before the screen opens, so its very first load fails.
    VaultFixture::runSql(h.ctx, u"DROP TABLE categories"_s);
    // Opens even though the list cannot be read, because a failed load must still end the loading
    // state that openCategories waits for. Exactly one notice is expected afterwards.
    QVERIFY(openCategories(h, key, false));
    QCOMPARE(h.notices.size(), 1);
    // Only the beginning is compared, since the rest is the error's own text.
    QVERIFY2(h.notices.first().startsWith(u"Error al cargar categorías: Exception: "_s), qPrintable(h.notices.first()));
    QCOMPARE(h.noticeColours.first(), NoticeColour::Failure);
    QVERIFY(!h.find(u"loadingIndicator"_s)->isVisible());
}

// The vault locks while a new name is on its way to the store: the name is stored whole, and
// neither the dialog nor the screen is touched once the store answers.
void TstCategoriesScreen::lockWhileARenameIsStored()
{
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    h.addCategory(key, u"Trabajo"_s);
    // A QPointer, because h.lock() destroys the screen and the test has to see that it is gone.
    QPointer<ManageCategoriesScreen> screen = openCategories(h, key);
    QVERIFY(screen);
    QSignalSpy loads(screen.data(), &ManageCategoriesScreen::loadFinished);

    h.click(rowOf(h, u"Trabajo"_s)->findChild<QToolButton*>(u"renameButton"_s));
    QVERIFY(dialogIs(h, u"renameCategoryDialog"_s));
    h.replaceText(h.find(u"categoryNameInput"_s), u"Oficina"_s);
    h.click(h.find(u"saveButton"_s));
    h.lock(); // the store answers from the event loop, after this
    // The screen is gone before the store's answer is handled, which is the situation under test.
    // Code that resumes after the answer must not touch the screen or the dialog.
    QVERIFY(screen.isNull());

    // The database runs its statements in turn: once a later one is answered, the rename's answer
    // has reached the dialog's waiter.
    QCOMPARE(storedNames(h, key), QStringList{u"Oficina"_s});
    QVERIFY(deliverPostedEvents());
    // The spy can still be read after the screen it watched is destroyed, and shows that no reload
    // was reported.
    QCOMPARE(loads.count(), 0);
    // The lock leaves the login screen as the only page, and the late answer must not bring back a
    // page, a dialog or a notice.
    QCOMPARE(h.navigator().pageCount(), 1);
    QCOMPARE(h.navigator().dialogCount(), 0);
    QCOMPARE(h.page()->objectName(), u"loginScreen"_s);
    QVERIFY(h.notices.isEmpty());
}

// The include after it brings in the code moc generates for the class above, which is needed
// because a Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TstCategoriesScreen)
#include "tst_categories_screen.moc"
