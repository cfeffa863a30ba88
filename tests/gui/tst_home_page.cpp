/*
 * Drives the home page as a user would and compares what it shows: the rows, the count line, the
 * empty text, the error view and the notices, and in places the stored records too. Each test
 * builds its own harness and opens the page with a random key. Entries meant to be there from the
 * start are added before the page opens, with the same key. The helpers below return a value
 * instead of asserting, because a failed Qt Test check only leaves the function it stands in; the
 * calling test does the checking.
 */
#include "accessibility_helpers.h"
#include "screen_harness.h"

#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "screens/home_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The first text belongs to a vault without entries, the second to a search or category that
// matches none of the entries there are. The tests compare the exact text to tell the two cases
// apart.
const QString kNoEntries = u"No hay contraseñas guardadas.\nPresiona + para agregar una."_s;
const QString kNoResults = u"No se encontraron resultados"_s;
const QString kCannotOpen = u"No se puede abrir la bóveda"_s;

// Builds a record in plain text. The password is derived from the site, so entry("Banco") has
// "clave-Banco", which the edit test expects to find in the form. The default category is an
// invalid QVariant, meaning no category.
QVariantMap entry(const QString& site, const QString& username = u"usuario"_s, const QVariant& categoryId = {})
{
    return {{u"site"_s, site},       {u"username"_s, username}, {u"password"_s, QString(u"clave-"_s + site)},
            {u"notes"_s, QString()}, {u"url"_s, QString()},     {u"category_id"_s, categoryId}};
}

// "+" → "Nueva Contraseña" → the form in add mode.
bool openAddForm(ScreenHarness& h)
{
    h.click(h.find(u"addButton"_s));
    // The sheet need not be there right after the click, so this waits up to ten seconds for its
    // row and gives up with false, which stops the calling test at its own QVERIFY.
    if (!QTest::qWaitFor([&] { return h.find(u"newPasswordAction"_s) != nullptr; }, 10000))
        return false;
    h.click(h.find(u"newPasswordAction"_s));
    return dialogIs(h, u"passwordFormDialog"_s);
}

// True once the form has closed after saving; a form that refuses its input stays open and gives
// false. The new row may come later than that, so callers wait for it with QTRY_COMPARE.
bool addThroughForm(ScreenHarness& h, const QString& site, const QString& username, const QString& password)
{
    if (!openAddForm(h))
        return false;
    h.type(h.find(u"siteInput"_s), site);
    h.type(h.find(u"usernameInput"_s), username);
    h.type(h.find(u"passwordInput"_s), password);
    h.click(h.find(u"saveButton"_s));
    return noDialog(h);
}

QString emptyText(ScreenHarness& h)
{
    // A missing label and a hidden one both give an empty string. Comparing with QString()
    // therefore asks whether no such message is on screen, whichever of the two is the reason.
    auto* label = h.page()->findChild<QLabel*>(u"emptyText"_s);
    return label && label->isVisible() ? label->text() : QString();
}

// The error view in place of the list, when it shows: its heading and its text.
QStringList loadErrorShown(ScreenHarness& h)
{
    auto* view = h.find(u"loadErrorView"_s);
    // The view may exist and be hidden. Both cases give an empty list, so a test can compare with
    // QStringList() to say that no error shows.
    if (!view || !view->isVisible())
        return {};
    return {h.find<QLabel>(u"loadErrorTitle"_s)->text(), h.find<QLabel>(u"loadErrorText"_s)->text()};
}

// Finds a chip by its visible text, as the tests do not know the rest of its object name
// beforehand. "Todas" is found the same way, since categoryChip_all has the same prefix. Gives
// null while no chip has that text, which the test for new categories waits on.
QAbstractButton* chip(ScreenHarness& h, const QString& text)
{
    for (auto* button : h.page()->findChildren<QAbstractButton*>()) {
        if (button->objectName().startsWith(u"categoryChip_"_s) && button->text() == text)
            return button;
    }
    return nullptr;
}

} // namespace

// The home screen: the list, its count, search and filter, and adding, editing and deleting
// entries through the dialogs.
class TstHomePage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyVault();
    void addEntriesThroughTheForm();
    void formRefusesMissingFields();
    void editThroughDetails();
    void deleteAfterConfirmation();
    void searchesSiteAndUserName();
    void filtersByCategory();
    void addsCategoryThroughSheet();
    void sortsIgnoringCaseByCodeUnit();
    void rowsFollowTheWindowsWidth();
    void loadFailureIsReported();
    void unreadableVaultShowsTheErrorView();
    void syncButtonFollowsToken();
    void reloadsWhenSettingsClose();
    // Qt Test calls the function ending in _data first and then runs the test of the same name
    // once for each row it made.
    void rowOpensFromTheKeyboard_data();
    void rowOpensFromTheKeyboard();
    void rowOpensThroughItsPressAction();
    void chipChoosesFromTheKeyboardAndAssistiveTechnology_data();
    void chipChoosesFromTheKeyboardAndAssistiveTechnology();
    void addButtonAndSearchSayWhatTheyAre();
};

void TstHomePage::emptyVault()
{
    ScreenHarness h;
    // openHome gives the page, or null, which ends the test here. The checks after it do not wait,
    // so they depend on the first load being over when it returns.
    QVERIFY(h.openHome(ScreenHarness::randomKey()));
    QCOMPARE(h.countLine(), u"0 de 0 contraseñas"_s);
    QCOMPARE(emptyText(h), kNoEntries);
    // Without a stored token there is nothing to synchronise with; syncButtonFollowsToken covers
    // the case with one.
    QVERIFY(!h.find(u"syncButton"_s)->isEnabled());
    QVERIFY(h.find(u"settingsButton"_s)->isEnabled());
    QVERIFY(h.find(u"categoryFilterBar"_s)->isVisible());
    QVERIFY(h.find<QAbstractButton>(u"categoryChip_all"_s)->isChecked());
    QCOMPARE(h.find<QAbstractButton>(u"categoryChip_all"_s)->text(), u"Todas"_s);
}

void TstHomePage::addEntriesThroughTheForm()
{
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    QVERIFY(h.openHome(key));

    QVERIFY(addThroughForm(h, u"Zeta"_s, u"zoe@example.com"_s, u"Clave-1"_s));
    QTRY_COMPARE(h.shownSites(), QStringList{u"Zeta"_s});
    QCOMPARE(h.countLine(), u"1 de 1 contraseñas"_s);

    QVERIFY(addThroughForm(h, u"alpha"_s, u"ana"_s, u"Clave-2"_s));
    // Added second but listed first: the order ignores case. By plain character codes "Zeta" would
    // lead, as 'Z' is 90 and 'a' is 97.
    QTRY_COMPARE(h.shownSites(), (QStringList{u"alpha"_s, u"Zeta"_s}));
    QCOMPARE(h.countLine(), u"2 de 2 contraseñas"_s);
    QVERIFY(h.notices.isEmpty());

    // What the form handed over is what the store keeps: optional fields empty, no category.
    const RecordList stored = waitFor(h.ctx->database().getAllPasswords());
    QCOMPARE(stored.size(), 2);
    const CryptoService crypto;
    for (const Record& record : stored) {
        QVERIFY(record.value(u"category_id"_s).isNull());
        // The store hands back encrypted fields, so even an empty note has to be decrypted before
        // it compares equal to an empty string. The category is not encrypted and is checked as it
        // is.
        QCOMPARE(crypto.decrypt(record.value(u"notes"_s).toString(), key), QString());
        QCOMPARE(crypto.decrypt(record.value(u"url"_s).toString(), key), QString());
    }
}

void TstHomePage::formRefusesMissingFields()
{
    ScreenHarness h;
    QVERIFY(h.openHome(ScreenHarness::randomKey()));
    QVERIFY(openAddForm(h));
    QCOMPARE(h.find<QLabel>(u"dialogTitle"_s)->text(), u"Agregar Nueva Contraseña"_s);
    // The user name is the field left out. Site and password are filled in, so the refusal can
    // only come from that one.
    h.type(h.find(u"siteInput"_s), u"Solo sitio"_s);
    h.type(h.find(u"passwordInput"_s), u"x"_s);
    h.click(h.find(u"saveButton"_s));
    QCOMPARE(h.notices, QStringList{u"Por favor, completa los campos obligatorios."_s});
    QVERIFY(dialogIs(h, u"passwordFormDialog"_s));

    h.click(h.find(u"cancelButton"_s));
    // Cancelling closes the form without a further question, and the count line shows that nothing
    // was added.
    QVERIFY(noDialog(h));
    QCOMPARE(h.countLine(), u"0 de 0 contraseñas"_s);
}

void TstHomePage::editThroughDetails()
{
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    h.addEntry(key, entry(u"Banco"_s, u"ana"_s));
    h.addEntry(key, entry(u"Correo"_s, u"luis"_s));
    QVERIFY(h.openHome(key));
    QCOMPARE(h.shownSites(), (QStringList{u"Banco"_s, u"Correo"_s}));

    h.clickRow(0);
    QVERIFY(dialogIs(h, u"passwordDetailsDialog"_s));
    QCOMPARE(h.find<QLabel>(u"dialogTitle"_s)->text(), u"Banco"_s);
    h.click(h.find(u"editButton"_s));
    QVERIFY(dialogIs(h, u"passwordFormDialog"_s));
    QCOMPARE(h.navigator().dialogCount(), 1); // the details made way for the form
    QCOMPARE(h.find<QLabel>(u"dialogTitle"_s)->text(), u"Editar Contraseña"_s);
    QCOMPARE(h.find<QLineEdit>(u"siteInput"_s)->text(), u"Banco"_s);
    QCOMPARE(h.find<QLineEdit>(u"usernameInput"_s)->text(), u"ana"_s);
    // The form shows the password in clear text, as entry() made it, although the store holds it
    // encrypted.
    QCOMPARE(h.find<QLineEdit>(u"passwordInput"_s)->text(), u"clave-Banco"_s);

    // The field already holds "Banco", so the text is replaced; typing would add to it.
    h.replaceText(h.find(u"siteInput"_s), u"Zorro"_s);
    h.click(h.find(u"saveButton"_s));
    QVERIFY(noDialog(h));
    // The new name changes the sort order: the entry moves from row 0 to row 1, behind "Correo".
    // That is why row 1 is the one opened next.
    QTRY_COMPARE(h.shownSites(), (QStringList{u"Correo"_s, u"Zorro"_s}));
    QCOMPARE(h.countLine(), u"2 de 2 contraseñas"_s);

    h.clickRow(1);
    QVERIFY(dialogIs(h, u"passwordDetailsDialog"_s));
    QCOMPARE(h.find<QLabel>(u"dialogTitle"_s)->text(), u"Zorro"_s);
}

void TstHomePage::deleteAfterConfirmation()
{
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    h.addEntry(key, entry(u"Banco"_s));
    h.addEntry(key, entry(u"Correo"_s));
    QVERIFY(h.openHome(key));

    h.clickRow(0);
    QVERIFY(dialogIs(h, u"passwordDetailsDialog"_s));
    h.click(h.find(u"deleteButton"_s));
    QVERIFY(dialogIs(h, u"confirmDeleteDialog"_s));
    QCOMPARE(h.find<QLabel>(u"dialogTitle"_s)->text(), u"Confirmar Eliminación"_s);
    QCOMPARE(
        h.find<QLabel>(u"confirmMessage"_s)->text(),
        u"¿Estás seguro de que quieres eliminar la contraseña para \"Banco\"? Esta acción no se puede deshacer."_s);

    // "Cancelar" closes the question only.
    h.click(h.find(u"cancelButton"_s));
    QVERIFY(dialogIs(h, u"passwordDetailsDialog"_s));
    // The question lies on top of the details, so one dialog left means that only the question was
    // closed.
    QCOMPARE(h.navigator().dialogCount(), 1);

    h.click(h.find(u"deleteButton"_s));
    QVERIFY(dialogIs(h, u"confirmDeleteDialog"_s));
    h.click(h.find(u"confirmDeleteButton"_s));
    // One confirmation closes both the question and the details beneath it, as the deleted entry
    // has nothing left to show.
    QVERIFY(noDialog(h));
    QTRY_COMPARE(h.shownSites(), QStringList{u"Correo"_s});
    QCOMPARE(h.countLine(), u"1 de 1 contraseñas"_s);
    // Read from the database as well, so that a row which merely vanished from the list would not
    // pass.
    QCOMPARE(waitFor(h.ctx->database().getAllPasswords()).size(), 1);
}

void TstHomePage::searchesSiteAndUserName()
{
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    h.addEntry(key, entry(u"MyBank"_s, u"ana"_s));
    h.addEntry(key, entry(u"Correo"_s, u"bankuser@example.com"_s));
    h.addEntry(key, entry(u"Tienda"_s, u"luis"_s));
    QVERIFY(h.openHome(key));
    auto* search = h.find<QLineEdit>(u"searchField"_s);
    QCOMPARE(search->placeholderText(), u"Buscar por sitio..."_s);
    QVERIFY(!h.find(u"clearSearchButton"_s)->isVisible());

    // The placeholder names the site, but the user name is searched too, whatever the case.
    h.type(search, u"BANK"_s);
    QCOMPARE(h.shownSites(), (QStringList{u"Correo"_s, u"MyBank"_s}));
    QCOMPARE(h.countLine(), u"2 de 3 contraseñas"_s);
    QVERIFY(h.find(u"clearSearchButton"_s)->isVisible());

    // Spaces are part of the term.
    QTest::keyClick(search, Qt::Key_Space);
    // The term is now "BANK " with a space at the end. Neither "MyBank" nor "bankuser" has a space
    // after those letters, so both rows go.
    QCOMPARE(h.shownSites(), QStringList());
    QCOMPARE(emptyText(h), kNoResults);
    QCOMPARE(h.countLine(), u"0 de 3 contraseñas"_s);

    h.click(h.find(u"clearSearchButton"_s));
    QCOMPARE(search->text(), QString());
    QCOMPARE(h.shownSites(), (QStringList{u"Correo"_s, u"MyBank"_s, u"Tienda"_s}));
    QVERIFY(!h.find(u"clearSearchButton"_s)->isVisible());
}

void TstHomePage::filtersByCategory()
{
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    const qint64 work = h.addCategory(key, u"Trabajo"_s);
    const qint64 home = h.addCategory(key, u"Casa"_s);
    // Gets no entry, so that choosing its chip leaves the list empty while the vault is not.
    h.addCategory(key, u"Vacía"_s);
    h.addEntry(key, entry(u"Alfa"_s, u"a"_s, home));
    h.addEntry(key, entry(u"Beta"_s, u"b"_s, work));
    h.addEntry(key, entry(u"Gamma"_s, u"c"_s));
    QVERIFY(h.openHome(key));

    QStringList chips;
    for (auto* button : h.page()->findChildren<QAbstractButton*>()) {
        if (button->objectName().startsWith(u"categoryChip_"_s))
            chips.append(button->text());
    }
    // "Todas" leads and the categories follow by name, not in the order of their creation, which
    // was Trabajo, Casa, Vacía.
    QCOMPARE(chips, (QStringList{u"Todas"_s, u"Casa"_s, u"Trabajo"_s, u"Vacía"_s}));

    h.click(chip(h, u"Trabajo"_s));
    QCOMPARE(h.shownSites(), QStringList{u"Beta"_s});
    QCOMPARE(h.list()->model()->index(0, 0).data(Qt::UserRole + 1).toString(), u"#1"_s);
    QCOMPARE(h.countLine(), u"1 de 3 contraseñas"_s);

    // Choosing the chosen chip again keeps the filter.
    h.click(chip(h, u"Trabajo"_s));
    // A plain checkable button would be switched off by a second click; here one chip has to stay
    // chosen.
    QVERIFY(chip(h, u"Trabajo"_s)->isChecked());
    QCOMPARE(h.shownSites(), QStringList{u"Beta"_s});

    h.click(chip(h, u"Vacía"_s));
    QCOMPARE(emptyText(h), kNoResults);
    // Without a search text the category alone still narrows the list.
    h.type(h.find(u"searchField"_s), u"x"_s);
    // If clearing the text also dropped the chosen category, the three entries would come back and
    // the empty text would go.
    h.click(h.find(u"clearSearchButton"_s));
    QCOMPARE(emptyText(h), kNoResults);

    h.click(chip(h, u"Todas"_s));
    QCOMPARE(h.shownSites(), (QStringList{u"Alfa"_s, u"Beta"_s, u"Gamma"_s}));
    QVERIFY(h.find<QAbstractButton>(u"categoryChip_all"_s)->isChecked());
}

void TstHomePage::addsCategoryThroughSheet()
{
    ScreenHarness h;
    QVERIFY(h.openHome(ScreenHarness::randomKey()));
    h.click(h.find(u"addButton"_s));
    QTRY_VERIFY(h.find(u"newCategoryAction"_s));
    h.click(h.find(u"newCategoryAction"_s));
    QVERIFY(dialogIs(h, u"newCategoryDialog"_s));
    QCOMPARE(h.find<QLabel>(u"dialogTitle"_s)->text(), u"Nueva Categoría"_s);
    auto* name = h.find<QLineEdit>(u"categoryNameInput"_s);
    QTRY_COMPARE(QApplication::focusWidget(), name);

    // A name of spaces only does nothing.
    QTest::keyClicks(name, u"   "_s);
    h.click(h.find(u"saveButton"_s));
    // Lets events that are already queued run first. Without this, a dialog that is about to close
    // would still count as open in the next check.
    QVERIFY(deliverPostedEvents());
    QVERIFY(dialogIs(h, u"newCategoryDialog"_s));

    // The three spaces from before are still in the field, so it now holds "   Viajes ". The chip
    // is looked up by exact text, so finding "Viajes" shows that the spaces at both ends were cut
    // off.
    QTest::keyClicks(name, u"Viajes "_s);
    h.click(h.find(u"saveButton"_s));
    QVERIFY(noDialog(h));
    QTRY_VERIFY(chip(h, u"Viajes"_s));
    // Exactly one category: the earlier attempt with spaces stored nothing.
    QCOMPARE(waitFor(h.ctx->database().getAllCategories()).size(), 1);
}

void TstHomePage::sortsIgnoringCaseByCodeUnit()
{
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    for (const QString& site : {u"Zeta"_s, u"alpha"_s, u"Ábaco"_s, u"Alpha"_s, u"beta"_s})
        h.addEntry(key, entry(site));
    QVERIFY(h.openHome(key));
    QStringList lowered;
    for (const QString& site : h.shownSites())
        lowered.append(site.toLower());
    // Lowered first, because "alpha" and "Alpha" are equal when case is ignored and the test
    // leaves open which of them leads. "Ábaco" comes last as 'á' is 225 and 'z' is 122; sorting by
    // the rules of a language would put it near the other words with a.
    QCOMPARE(lowered, (QStringList{u"alpha"_s, u"alpha"_s, u"beta"_s, u"zeta"_s, u"ábaco"_s}));
}

void TstHomePage::rowsFollowTheWindowsWidth()
{
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    h.addEntry(key, entry(u"Alfa"_s));
    h.addEntry(key, entry(u"Beta"_s));
    QVERIFY(h.openHome(key));
    // Wider, then narrower again: every row takes the list's width each time, never an old one.
    for (const int width : {1200, 520, 900}) {
        h.window.resize(width, 700);
        // The layout follows a resize through the event loop, hence the waiting check. A row that
        // kept its width from 1200 would be too wide at 520, and the horizontal scroll bar would
        // appear.
        QTRY_COMPARE(h.list()->visualRect(h.list()->model()->index(1, 0)).width(), h.list()->viewport()->width());
        QCOMPARE(h.list()->horizontalScrollBar()->isVisible(), false);
    }
}

void TstHomePage::loadFailureIsReported()
{
    ScreenHarness h;
    // A file where the vault's folder belongs: the store cannot open the database.
    QFile blocker(QDir(h.ctx.folder()).filePath(u"databases"_s));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    // The page itself still opens when the load fails; the failure shows in one notice and in the
    // error view.
    QVERIFY(h.openHome(ScreenHarness::randomKey()));
    QCOMPARE(h.notices.size(), 1);
    QVERIFY2(h.notices.first().startsWith(u"Error al cargar datos: "_s), qPrintable(h.notices.first()));
    QCOMPARE(h.noticeColours.first(), NoticeColour::Failure);
    // The busy indicator gives way to the error view, never to an empty list.
    QVERIFY(!h.find(u"loadingIndicator"_s)->isVisible());
    QCOMPARE(emptyText(h), QString());
    const QStringList shown = loadErrorShown(h);
    // value() gives an empty string for a missing element, so if the error view does not show, the
    // comparison fails normally and no index goes out of range.
    QCOMPARE(shown.value(0), kCannotOpen);
    QVERIFY2(shown.value(1).startsWith(u"No se pudo crear la carpeta de la base de datos: "_s),
             qPrintable(shown.value(1)));
}

void TstHomePage::unreadableVaultShowsTheErrorView()
{
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    // A connected device: each load that succeeds starts a synchronisation, which fails against the
    // test's unreachable server with a console line.
    h.ctx.preferences->setString(QString::fromLatin1(Prefs::kApiToken), CryptoService().encrypt(u"token"_s, key));
    h.ctx.preferences->setString(QString::fromLatin1(Prefs::kDeviceId), u"ZGV2aWNl"_s);
    const QString folder = QDir(h.ctx.folder()).filePath(u"databases"_s);
    QVERIFY(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(u"passwords.db"_s);
    QFile damaged(path);
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    // 4096 equal bytes form no database header, so the file exists and can be read but cannot be
    // opened as a vault.
    damaged.write(QByteArray(4096, 'x'));
    damaged.close();

    // Capturing starts before the first load. A synchronisation wrongly started by a failed load
    // would leave its error line here, and the check for no lines further down would catch it.
    ConsoleCapture console;
    MyHomePage* home = h.openHome(key);
    QVERIFY(home);
    const QString unreadable = u"El archivo de la bóveda está dañado o no es una base de datos; no se ha modificado."_s;
    QCOMPARE(h.notices, QStringList{u"Error al cargar datos: Exception: "_s + unreadable});
    QCOMPARE(loadErrorShown(h), (QStringList{kCannotOpen, unreadable}));
    QCOMPARE(emptyText(h), QString());
    // Empty, not "0 de 0 contraseñas": that line would claim that the vault was read and has no
    // entries.
    QCOMPARE(h.countLine(), QString());
    // Nothing can be added, searched, filtered or synchronised.
    QVERIFY(!h.find(u"addButton"_s)->isVisible());
    QVERIFY(!h.find(u"addButton"_s)->isEnabled());
    QVERIFY(!h.find(u"searchField"_s)->isEnabled());
    QVERIFY(!h.find(u"categoryFilterBar"_s)->isVisible());
    QVERIFY(!h.find(u"syncButton"_s)->isEnabled());
    QVERIFY(h.find(u"settingsButton"_s)->isEnabled());

    // Both buttons say what they do and answer the keyboard.
    auto* openFolder = h.find<QAbstractButton>(u"openVaultFolderButton"_s);
    auto* retry = h.find<QAbstractButton>(u"retryLoadButton"_s);
    QCOMPARE(openFolder->text(), u"Abrir carpeta"_s);
    QCOMPARE(openFolder->accessibleName(), u"Abrir la carpeta de la bóveda"_s);
    QCOMPARE(retry->text(), u"Reintentar"_s);
    QCOMPARE(retry->accessibleName(), u"Reintentar abrir la bóveda"_s);
    // The focus policy is a set of flags, so the test asks for the Tab bit and accepts a policy
    // that also takes focus by click.
    QVERIFY(openFolder->focusPolicy() & Qt::TabFocus);
    QVERIFY(retry->focusPolicy() & Qt::TabFocus);
    h.click(openFolder);
    QCOMPARE(h.ctx.fileDialogs->openedFolders, QStringList{QDir(folder).absolutePath()});
    openFolder->setFocus();
    QTest::keyClick(openFolder, Qt::Key_Return);
    QCOMPARE(h.ctx.fileDialogs->openedFolders.size(), 2);

    // Trying again with the same file gives the same answer.
    QSignalSpy loaded(home, &MyHomePage::loadFinished);
    h.click(retry);
    QTRY_COMPARE(loaded.count(), 1);
    QCOMPARE(loadErrorShown(h), (QStringList{kCannotOpen, unreadable}));
    // Each failed load reports itself, so the retry adds a second notice to the one from opening.
    QCOMPARE(h.notices.size(), 2);
    QVERIFY(console.lines().isEmpty());

    // Once a good vault is in its place, trying again shows it.
    QTemporaryDir other;
    {
        DatabaseHelper good(other.path(), systemClock(), systemRandom());
        waitFor(good.addPassword(entry(u"Correo"_s), key));
    }
    // QFile::copy does not overwrite an existing file, so the damaged one has to go first.
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::copy(QDir(other.path()).filePath(u"passwords.db"_s), path));
    retry->setFocus();
    QTest::keyClick(retry, Qt::Key_Space);
    QTRY_COMPARE(loaded.count(), 2);
    QCOMPARE(loadErrorShown(h), QStringList());
    QCOMPARE(h.shownSites(), QStringList{u"Correo"_s});
    QCOMPARE(h.countLine(), u"1 de 1 contraseñas"_s);
    QVERIFY(h.find(u"addButton"_s)->isVisible());
    QVERIFY(h.find(u"addButton"_s)->isEnabled());
    QVERIFY(h.find(u"searchField"_s)->isEnabled());
    QVERIFY(h.find(u"categoryFilterBar"_s)->isVisible());
    // The vault opened, so the automatic synchronisation ran this time.
    QTRY_VERIFY(!console.lines().isEmpty());
    QVERIFY2(console.lines().first().startsWith(u"Error en sincronización automática: "_s),
             qPrintable(console.lines().first()));
}

void TstHomePage::syncButtonFollowsToken()
{
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    // Only the token is set, encrypted with the vault's key. The device identifier is left out on
    // purpose: it is what the notice below says is missing.
    h.ctx.preferences->setString(QString::fromLatin1(Prefs::kApiToken), CryptoService().encrypt(u"token"_s, key));
    ConsoleCapture console;
    QVERIFY(h.openHome(key));

    // A token without a device identifier: the button is live, the run it starts says what is
    // missing, and the automatic run after the load did nothing visible.
    auto* sync = h.find<QAbstractButton>(u"syncButton"_s);
    QVERIFY(sync->isEnabled());
    QCOMPARE(sync->toolTip(), u"Sincronizar"_s);
    QVERIFY(h.notices.isEmpty());
    h.click(sync);
    QCOMPARE(h.notices, QStringList{u"Falta el token o el ID del dispositivo."_s});
    QCOMPARE(h.noticeColours.first(), NoticeColour::Default);
    // The refused run must not leave the button disabled, or the user could not try again after
    // completing the settings.
    QVERIFY(sync->isEnabled());
    QVERIFY(console.lines().isEmpty());
}

void TstHomePage::reloadsWhenSettingsClose()
{
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    MyHomePage* home = h.openHome(key);
    QVERIFY(home);
    h.click(h.find(u"settingsButton"_s));
    QTRY_COMPARE(h.navigator().pageCount(), 2);

    // Whatever changed meanwhile shows once the settings page is closed.
    h.addEntry(key, entry(u"Nueva"_s));
    // Set up just before going back, so a count of 1 belongs to closing the settings.
    QSignalSpy loaded(home, &MyHomePage::loadFinished);
    h.click(h.find(u"backButton"_s));
    QTRY_COMPARE(loaded.count(), 1);
    // The same page object as before, not a new one put in its place.
    QCOMPARE(h.page(), home);
    QCOMPARE(h.shownSites(), QStringList{u"Nueva"_s});
}

void TstHomePage::rowOpensFromTheKeyboard_data()
{
    // The column is an int, so the key codes go in as numbers and the test turns them back into
    // Qt::Key.
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Space") << int(Qt::Key_Space);
}

void TstHomePage::rowOpensFromTheKeyboard()
{
    QFETCH(int, key);
    ScreenHarness h;
    const VaultKey vaultKey = ScreenHarness::randomKey();
    h.addEntry(vaultKey, entry(u"Alfa"_s));
    h.addEntry(vaultKey, entry(u"Beta"_s));
    QVERIFY(h.openHome(vaultKey));

    // Tab from the search field reaches the list, on its first row; Down moves to the second.
    QTRY_COMPARE(QApplication::focusWidget(), h.find(u"searchField"_s));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // the "Todas" chip
    // Two steps are enough here: the search field is empty, so its clear button is hidden and
    // takes no focus, and the vault has no categories, so "Todas" is the only chip.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), h.list());
    QCOMPARE(h.list()->currentIndex().row(), 0);
    QTest::keyClick(h.list(), Qt::Key_Down);
    // Qt reports the Enter key of the number pad with the keypad modifier, so the simulated key
    // carries it too; Return and Space have none.
    QTest::keyClick(h.list(), Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QVERIFY(dialogIs(h, u"passwordDetailsDialog"_s));
    QCOMPARE(h.find<QLabel>(u"dialogTitle"_s)->text(), u"Beta"_s);
    // One key press opens one dialog. Handling the same key in two places would stack a second
    // one.
    QCOMPARE(h.navigator().dialogCount(), 1);
}

void TstHomePage::rowOpensThroughItsPressAction()
{
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    h.addEntry(key, entry(u"Alfa"_s));
    h.addEntry(key, entry(u"Beta"_s));
    QVERIFY(h.openHome(key));

    QAccessibleInterface* list = A11y::of(h.list());
    QCOMPARE(list->role(), QAccessible::List);
    QCOMPARE(list->text(QAccessible::Name), u"Contraseñas"_s);
    QCOMPARE(list->childCount(), 2);
    QAccessibleInterface* row = list->child(1);
    QCOMPARE(row->role(), QAccessible::ListItem);
    QCOMPARE(row->text(QAccessible::Name), u"Beta"_s);
    QVERIFY(row->state().focusable);
    // Both directions have to agree: the child taken at index 1 must be found at index 1 again.
    QCOMPARE(list->indexOfChild(row), 1);
    QVERIFY(row->actionInterface());
    // doAction returns nothing, so the name is looked up first; otherwise an action that is not
    // offered could not be told from one without effect.
    QVERIFY(row->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QVERIFY(dialogIs(h, u"passwordDetailsDialog"_s));
    QCOMPARE(h.find<QLabel>(u"dialogTitle"_s)->text(), u"Beta"_s);
    h.click(h.find(u"closeButton"_s));
    QVERIFY(noDialog(h));

    // A search changes the rows: the old row is gone, the new first row is the one found.
    h.type(h.find(u"searchField"_s), u"alf"_s);
    QVERIFY(!row->isValid() || row != list->child(0));
    QCOMPARE(list->childCount(), 1);
    QCOMPARE(list->child(0)->text(QAccessible::Name), u"Alfa"_s);
}

void TstHomePage::chipChoosesFromTheKeyboardAndAssistiveTechnology_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Space") << u"space"_s;
    QTest::newRow("Return") << u"return"_s;
    QTest::newRow("toggle action") << u"toggle"_s;
}

void TstHomePage::chipChoosesFromTheKeyboardAndAssistiveTechnology()
{
    QFETCH(QString, how);
    ScreenHarness h;
    const VaultKey key = ScreenHarness::randomKey();
    const qint64 work = h.addCategory(key, u"Trabajo"_s);
    h.addEntry(key, entry(u"Alfa"_s));
    h.addEntry(key, entry(u"Beta"_s, u"b"_s, work));
    QVERIFY(h.openHome(key));
    // Chooses a chip in the way the data row names. The toggle action goes through the accessible
    // interface and sets no focus first; the two keys need the chip focused, as they would be in
    // real use.
    const auto choose = [&](QAbstractButton* button) {
        if (how == u"toggle"_s) {
            QAccessibleInterface* node = A11y::of(button);
            QVERIFY(node->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
            node->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        } else {
            button->setFocus(Qt::TabFocusReason);
            QTest::keyClick(button, how == u"space"_s ? Qt::Key_Space : Qt::Key_Return);
        }
    };

    choose(chip(h, u"Trabajo"_s));
    QCOMPARE(h.shownSites(), QStringList{u"Beta"_s});
    QVERIFY(chip(h, u"Trabajo"_s)->isChecked());
    // "Todas" both shows as chosen and lets the filter go.
    choose(chip(h, u"Todas"_s));
    QVERIFY(chip(h, u"Todas"_s)->isChecked());
    // The chips exclude each other: choosing "Todas" has to release "Trabajo", and both entries
    // come back.
    QVERIFY(!chip(h, u"Trabajo"_s)->isChecked());
    QCOMPARE(h.shownSites(), (QStringList{u"Alfa"_s, u"Beta"_s}));
    QCOMPARE(h.countLine(), u"2 de 2 contraseñas"_s);
    // The chip a screen reader lands on says whether it is chosen.
    QVERIFY(A11y::of(chip(h, u"Todas"_s))->state().checked);
    QVERIFY(!A11y::of(chip(h, u"Trabajo"_s))->state().checked);
}

void TstHomePage::addButtonAndSearchSayWhatTheyAre()
{
    ScreenHarness h;
    QVERIFY(h.openHome(ScreenHarness::randomKey()));
    QAccessibleInterface* add = A11y::of(h.find(u"addButton"_s));
    QCOMPARE(add->role(), QAccessible::Button);
    QCOMPARE(add->text(QAccessible::Name), u"Agregar"_s);
    QCOMPARE(add->text(QAccessible::Description), u"Nueva contraseña o nueva categoría"_s);
    // The spoken name mentions the user name as well, which the visible placeholder does not.
    QCOMPARE(A11y::of(h.find(u"searchField"_s))->text(QAccessible::Name), u"Buscar por sitio o usuario"_s);
    // Any text brings the clear button on screen, so its name is checked in the state in which a
    // user meets it.
    h.type(h.find(u"searchField"_s), u"x"_s);
    QCOMPARE(A11y::of(h.find(u"clearSearchButton"_s))->text(QAccessible::Name), u"Borrar búsqueda"_s);
    // The chips' bar scrolls to the focused chip; it is no stop of its own.
    QCOMPARE(h.find(u"categoryFilterBar"_s)->focusPolicy(), Qt::NoFocus);

    // The add button opens its sheet on Enter as on Space, the sheet's rows take Enter too.
    h.find(u"addButton"_s)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(h.find(u"addButton"_s), Qt::Key_Return);
    QVERIFY(dialogIs(h, u"actionSheet"_s));
    QCOMPARE(A11y::of(h.dialog())->text(QAccessible::Name), u"Agregar"_s);
    // The next Tab goes to whichever widget has the focus, so the test first waits until the sheet
    // has put it on its first row.
    QTRY_COMPARE(QApplication::focusWidget(), h.find(u"newPasswordAction"_s));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), h.find(u"newCategoryAction"_s));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(dialogIs(h, u"newCategoryDialog"_s));
}

QTEST_MAIN(TstHomePage)
#include "tst_home_page.moc"
