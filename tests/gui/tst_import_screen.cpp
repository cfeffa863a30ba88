/*
 * Drives the import screen through real clicks, with queued answers standing in for the file
 * dialog and files written into the harness folder. Each test stores a vault, opens the screen by
 * way of the settings page, queues a file or a cancelled choice, and then clicks the file button.
 * Files with the site, username and password columns go straight to the result view, while the
 * Bitwarden and name/url/username/password exports stop at a preview that has to be confirmed
 * first. The tests check the widgets' texts and visibility, and many also count the rows stored in
 * the database. An answer has to be queued before the click that uses it.
 */
#include "settings_test_helpers.h"

#include "crypto/crypto_service.h"
#include "screens/import_screen.h"
#include "test_files.h"

#include <QDir>
#include <QFileInfo>
#include <QListView>
#include <QProgressBar>

using namespace Qt::StringLiterals;
using namespace SettingsTest;

namespace {

// Compared as a whole with the label, so line breaks and bullets count too. The u prefix and the
// _s suffix apply to the entire run of adjacent literals.
const QString kHelp = u"El archivo debe tener una cabecera con los siguientes nombres de columna:\n"
                      "• site (obligatorio)\n• username (obligatorio)\n• password (obligatorio)\n"
                      "• url (opcional)\n• notes (opcional)\n• category (opcional)"_s;

// Returns the full path of the new file, or a null string if writing fails. The leading :: in the
// call below is needed: without it, lookup would stop at this function and not reach the global
// helper with the same name.
QString writeFile(ScreenHarness& h, const QString& relativePath, const QByteArray& bytes)
{
    const QString path = QDir(h.ctx.folder()).filePath(relativePath);
    // The relative path may contain folders, such as "exportaciones/2024/", which have to exist
    // before the file can be created.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return ::writeFile(path, bytes) ? path : QString();
}

// Builds a CSV whose rows all differ but share five categories. For i = 7 the row is
// "sitio7.com,usuario,clave7,grupo2", because 7 % 5 is 2.
QByteArray manyRows(int count)
{
    QByteArray csv = "site,username,password,category\n";
    for (int i = 0; i < count; ++i)
        csv += "sitio" + QByteArray::number(i) + ".com,usuario,clave" + QByteArray::number(i) + ",grupo" +
               QByteArray::number(i % 5) + "\n";
    return csv;
}

// Returns null when the settings page or the import page does not appear, so callers check the
// pointer or the call itself before going on.
ImportScreen* openImport(ScreenHarness& h, const VaultKey& key)
{
    if (!openSettings(h, key))
        return nullptr;
    h.click(tile(h, u"importTile"_s));
    if (!h.waitForPage(u"importScreen"_s))
        return nullptr;
    // The cast is unchecked and relies on the page name confirmed just above.
    return static_cast<ImportScreen*>(h.page());
}

// False both for a widget that does not exist and for one that is hidden, itself or through a
// parent. Tests that need to prove absence call find() directly instead.
bool visible(ScreenHarness& h, const QString& name)
{
    QWidget* widget = h.find(name);
    return widget && widget->isVisible();
}

// Gives an empty string when the label is missing, and does not look at visibility. Comparing with
// a non-empty text therefore also proves that the label exists.
QString text(ScreenHarness& h, const QString& name)
{
    auto* label = h.find<QLabel>(name);
    return label ? label->text() : QString();
}

// Reads the lines from the list's model, so rows scrolled out of view are included. A missing or
// hidden list yields no lines, the same as an empty one.
QStringList messageLines(ScreenHarness& h, const QString& listName = u"messageList"_s)
{
    QStringList lines;
    auto* list = h.find<QListView>(listName);
    if (!list || !list->isVisible())
        return lines;
    for (int row = 0; row < list->model()->rowCount(); ++row)
        lines.append(list->model()->index(row, 0).data().toString());
    return lines;
}

// Keeps the event loop running for up to 60 s while the import works. It returns at once if a
// result view is already showing, so it cannot tell a new run from an earlier one.
bool finished(ScreenHarness& h)
{
    return QTest::qWaitFor([&] { return visible(h, u"resultView"_s); }, 60000);
}

bool previewShown(ScreenHarness& h)
{
    return QTest::qWaitFor([&] { return visible(h, u"previewView"_s); }, 60000);
}

// Three data rows under the header, numbered 2 to 4 in the messages. Rows 2 and 4 are logins in
// the same folder, which gives two entries but one category; row 3 is a note and is skipped.
const QByteArray kBitwardenCsv =
    "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
    "Correo,,login,Gmail,,,0,https://mail.example,ana@gmail.example,pw1,\n"
    ",,note,Nota secreta,texto,,,,,,\n"
    "Correo,,login,Foro,,,0,https://foro.example,ana,pw2,\n";

} // namespace

// The import screen's three views, driven through the file button.
class TstImportScreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void idleView();
    void cancelledChoiceKeepsTheIdleView();
    // Qt Test does not run a slot ending in _data as a test: it calls it to fill the table for the
    // slot with the same name without the suffix.
    void resultView_data();
    void resultView();
    void busyViewNamesTheFileAndCounts_data();
    void busyViewNamesTheFileAndCounts();
    void importAnotherShowsOnlyItsOwnResult();
    void backToSettings();
    void leavingDuringAnImportDropsOnlyTheResult();
    void foreignExportIsPreviewedBeforeAnythingIsWritten();
    void cancellingThePreviewWritesNothing();
    void previewListsTheFirstMessagesAndCountsTheRest();
    void jsonExportIsPreviewedByItems();
};

void TstImportScreen::idleView()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openImport(h, ScreenHarness::randomKey()));
    QCOMPARE(h.page()->findChild<PageHeader*>()->titleLabel()->text(), u"Importar Contraseñas"_s);
    QVERIFY(visible(h, u"idleView"_s));
    QVERIFY(visible(h, u"fileIcon"_s));
    QCOMPARE(text(h, u"formatHeading"_s), u"Formato del archivo CSV"_s);
    QCOMPARE(text(h, u"formatHelp"_s), kHelp);
    QCOMPARE(h.find<QPushButton>(u"selectFileButton"_s)->text(), u"Seleccionar archivo .csv"_s);
}

void TstImportScreen::cancelledChoiceKeepsTheIdleView()
{
    ScreenHarness h;
    storeVault(h);
    auto* screen = openImport(h, ScreenHarness::randomKey());
    QVERIFY(screen);
    // An empty optional is the answer of a user who closes the dialog without choosing.
    h.ctx.fileDialogs->openAnswers.push_back(std::nullopt);

    h.click(h.find(u"selectFileButton"_s));
    // Lets work queued by the click run first, so a late change of state or a late notice would be
    // seen by the checks below.
    QVERIFY(deliverPostedEvents());
    QCOMPARE(h.ctx.fileDialogs->openCalls.size(), 1);
    QCOMPARE(h.ctx.fileDialogs->openCalls.first().extension, u"csv json"_s);
    QVERIFY(h.ctx.fileDialogs->openCalls.first().title.isEmpty()); // the system's own title
    QCOMPARE(screen->state(), ImportState::Idle);
    QVERIFY(visible(h, u"idleView"_s));
    QVERIFY(h.notices.isEmpty());
}

void TstImportScreen::resultView_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("stored");

    QTest::newRow("every row imported") << QByteArray("site,username,password\r\nuno.com,ana,1\r\ndos.com,luis,2\r\n")
                                        << u"2 de 2 contraseñas importadas con éxito."_s << QStringList() << 2;
    // Row numbers count the header as row 1: "uno.com" is row 2, ";;" is row 3 and "corta" is row
    // 4. Skipped rows stay in the total, hence 1 of 3. This row also covers the semicolon as
    // separator.
    QTest::newRow("rows skipped")
        << QByteArray("site;username;password\nuno.com;ana;1\n;;\ncorta\n")
        << u"1 de 3 contraseñas importadas con éxito."_s
        << QStringList{u"• Fila 3: Ignorada por estar completamente vacía."_s,
                       u"• Fila 4: Ignorada por tener un formato incorrecto o columnas faltantes."_s}
        << 1;
    // Blank characters alone count as an empty file, which is reported as a message in the normal
    // result view.
    QTest::newRow("empty file") << QByteArray(" \n\n") << u"0 de 0 contraseñas importadas con éxito."_s
                                << QStringList{u"• El archivo CSV está completamente vacío."_s} << 0;
    // The byte 0xFF cannot occur in UTF-8. The whole file is refused, not just its row, so the
    // total is 0 as well. The comma after \xff matters: a hex digit there would be read as part of
    // the escape.
    QTest::newRow("not UTF-8") << QByteArray("site,username,password\nmal\xff,ana,1\n")
                               << u"0 de 0 contraseñas importadas con éxito."_s
                               << QStringList{u"• Ocurrió un error inesperado al procesar el archivo: Exception: el "
                                              "archivo no es texto UTF-8 válido"_s}
                               << 0;
}

// One flow serves all the data rows. Whether any message is expected decides which icon is shown
// and whether the message panel is visible.
void TstImportScreen::resultView()
{
    QFETCH(QByteArray, csv);
    QFETCH(QString, summary);
    QFETCH(QStringList, lines);
    QFETCH(int, stored);
    ScreenHarness h;
    storeVault(h);
    auto* screen = openImport(h, ScreenHarness::randomKey());
    QVERIFY(screen);
    h.ctx.fileDialogs->openAnswers.push_back(writeFile(h, u"datos.csv"_s, csv));

    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(finished(h));
    QCOMPARE(screen->state(), ImportState::Finished);
    QVERIFY(visible(h, lines.isEmpty() ? u"successIcon"_s : u"warningIcon"_s));
    // Stricter than hidden: the other icon must not be found at all.
    QVERIFY(!h.find(lines.isEmpty() ? u"warningIcon"_s : u"successIcon"_s));
    QCOMPARE(text(h, u"resultHeading"_s), u"Importación Completada"_s);
    QCOMPARE(text(h, u"resultSummary"_s), summary);
    QCOMPARE(visible(h, u"messagesPanel"_s), !lines.isEmpty());
    if (!lines.isEmpty())
        QCOMPARE(text(h, u"messagesLabel"_s), u"Detalles/Errores:"_s);
    QCOMPARE(messageLines(h), lines);
    QCOMPARE(h.find<QPushButton>(u"importAnotherButton"_s)->text(), u"Importar otro archivo"_s);
    QCOMPARE(h.find<QPushButton>(u"backToSettingsButton"_s)->text(), u"Volver a Ajustes"_s);
    // Counts what the database really holds, independently of the summary text.
    QCOMPARE(waitFor(h.ctx->database().getAllPasswords()).size(), stored);
}

void TstImportScreen::busyViewNamesTheFileAndCounts_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("shownName");
    QTest::newRow("folders") << u"exportaciones/2024/bóveda.csv"_s << u"bóveda.csv"_s;
    // A Windows path reaching us as a name: the part after the last backslash.
    QTest::newRow("backslashes") << u"copias/C:\\Users\\ana\\claves.csv"_s << u"claves.csv"_s;
}

void TstImportScreen::busyViewNamesTheFileAndCounts()
{
    QFETCH(QString, relativePath);
    QFETCH(QString, shownName);
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    auto* screen = openImport(h, key);
    QVERIFY(screen);
    // Enough rows for the progress bar to be caught between its start and its end.
    constexpr int kRows = 1500;
    h.ctx.fileDialogs->openAnswers.push_back(writeFile(h, relativePath, manyRows(kRows)));

    h.click(h.find(u"selectFileButton"_s));
    // Checked right after the click without waiting, since the busy view has to be up before the
    // import can finish.
    QCOMPARE(screen->state(), ImportState::Importing);
    QVERIFY(visible(h, u"busyView"_s));
    QVERIFY(visible(h, u"importIndicator"_s));
    QCOMPARE(text(h, u"importingText"_s), u"Importando desde \""_s + shownName + u"\"..."_s);
    QVERIFY(!h.find<QPushButton>(u"selectFileButton"_s)->isVisible());

    // The window keeps running while rows are stored: the count moves on screen before the end.
    auto* progress = h.find<QProgressBar>(u"importProgress"_s);
    // The maximum must be the row count, and the value strictly between the ends: 0 and 1500 both
    // fail. An import that blocked the window until its end would never satisfy this and would
    // time out.
    QVERIFY(QTest::qWaitFor(
        [&] { return progress->maximum() == kRows && progress->value() > 0 && progress->value() < kRows; }, 60000));
    QVERIFY(progress->text().endsWith(u" de 1500"_s));
    QVERIFY(finished(h));
    QCOMPARE(text(h, u"resultSummary"_s), u"1500 de 1500 contraseñas importadas con éxito."_s);
    // The 1500 rows name only grupo0 to grupo4, so each category must be created once and then
    // reused.
    QCOMPARE(waitFor(h.ctx->database().getAllCategories()).size(), 5);
}

void TstImportScreen::importAnotherShowsOnlyItsOwnResult()
{
    ScreenHarness h;
    storeVault(h);
    auto* screen = openImport(h, ScreenHarness::randomKey());
    QVERIFY(screen);
    // The answers are used in the order they are queued. The first file produces a message and the
    // second none, so a message left over from the first run would show up in the second result.
    h.ctx.fileDialogs->openAnswers.push_back(writeFile(h, u"a.csv"_s, "site,username,password\n,,\n"));
    h.ctx.fileDialogs->openAnswers.push_back(writeFile(h, u"b.csv"_s, "site,username,password\nx.com,ana,1\n"));

    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(finished(h));
    QCOMPARE(messageLines(h), QStringList{u"• Fila 2: Ignorada por estar completamente vacía."_s});

    h.click(h.find(u"importAnotherButton"_s));
    QCOMPARE(screen->state(), ImportState::Idle);
    // Confirms that the screen has gone back to the start before the next wait, as finished()
    // would accept a result view still showing from the first run.
    QVERIFY(visible(h, u"idleView"_s));
    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(finished(h));
    QCOMPARE(text(h, u"resultSummary"_s), u"1 de 1 contraseñas importadas con éxito."_s);
    QVERIFY(messageLines(h).isEmpty());
    QVERIFY(visible(h, u"successIcon"_s));
}

void TstImportScreen::backToSettings()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openImport(h, ScreenHarness::randomKey()));
    h.ctx.fileDialogs->openAnswers.push_back(writeFile(h, u"a.csv"_s, "site,username,password\nx.com,ana,1\n"));
    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(finished(h));

    h.click(h.find(u"backToSettingsButton"_s));
    QVERIFY(h.waitForPage(u"settingsScreen"_s));
    // Going back must return to the settings page already open; pushing a second one on top would
    // leave more than two pages.
    QCOMPARE(h.navigator().pageCount(), 2);
}

void TstImportScreen::leavingDuringAnImportDropsOnlyTheResult()
{
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    // The screen is destroyed during the test. A QPointer becomes null at that moment, where a
    // plain pointer would dangle.
    QPointer<ImportScreen> screen = openImport(h, key);
    QVERIFY(screen);
    h.ctx.fileDialogs->openAnswers.push_back(writeFile(h, u"grande.csv"_s, manyRows(600)));

    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(visible(h, u"busyView"_s));
    h.click(h.find(u"backButton"_s)); // the back control stays available while busy
    QVERIFY(h.waitForPage(u"settingsScreen"_s));
    // Waits, because the page may be deleted some time after the settings page has appeared.
    QTRY_VERIFY(screen.isNull());
    // The import goes on to its end; its rows are stored.
    QTRY_COMPARE_WITH_TIMEOUT(waitFor(h.ctx->database().getAllPasswords()).size(), 600, 60000);
}

// Another program's export: the preview names the format and says what will happen; the vault is
// untouched until "Importar", and a second import of the same file adds nothing and says why.
void TstImportScreen::foreignExportIsPreviewedBeforeAnythingIsWritten()
{
    ScreenHarness h;
    storeVault(h);
    auto* screen = openImport(h, ScreenHarness::randomKey());
    QVERIFY(screen);
    const QString file = writeFile(h, u"bitwarden_export.csv"_s, kBitwardenCsv);
    // The same file is queued twice, once for each import in this test.
    h.ctx.fileDialogs->openAnswers = {file, file};

    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(previewShown(h));
    QCOMPARE(screen->state(), ImportState::Preview);
    QCOMPARE(text(h, u"previewFormat"_s), u"Formato reconocido: Bitwarden (CSV) (\"bitwarden_export.csv\")"_s);
    QCOMPARE(text(h, u"previewSummary"_s),
             u"Se añadirán 2 contraseñas.\nSe ignorará 1 fila.\nSe creará la categoría: Correo."_s);
    QCOMPARE(messageLines(h, u"previewMessageList"_s),
             QStringList{u"• Fila 3: Ignorada por no ser un inicio de sesión (es de tipo 'note')."_s});
    auto* confirm = h.find<QPushButton>(u"confirmImportButton"_s);
    QCOMPARE(confirm->text(), u"Importar"_s);
    QCOMPARE(h.find<QPushButton>(u"cancelImportButton"_s)->text(), u"Cancelar"_s);
    QVERIFY(confirm->hasFocus()); // Space imports at once from the keyboard
    // The preview already announces two entries and a category, yet both tables must still be
    // empty.
    QCOMPARE(waitFor(h.ctx->database().getAllPasswords()).size(), 0);
    QCOMPARE(waitFor(h.ctx->database().getAllCategories()).size(), 0);

    // The key goes straight to the button whatever has the focus, so it is the focus check above
    // that shows a user could do the same.
    QTest::keyClick(confirm, Qt::Key_Space);
    QVERIFY(finished(h));
    // The total includes the skipped note, so two logins out of three rows.
    QCOMPARE(text(h, u"resultSummary"_s), u"2 de 3 contraseñas importadas con éxito."_s);
    QVERIFY(!h.find(u"resultDuplicates"_s));
    QCOMPARE(messageLines(h), QStringList{u"• Fila 3: Ignorada por no ser un inicio de sesión (es de tipo 'note')."_s});
    QCOMPARE(waitFor(h.ctx->database().getAllPasswords()).size(), 2);

    h.click(h.find(u"importAnotherButton"_s));
    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(previewShown(h));
    // Both logins are now recognised as already stored, and the line about a new category is gone
    // from the text.
    QCOMPARE(text(h, u"previewSummary"_s), u"No se añadirá ninguna contraseña.\n2 ya están en la bóveda y no se "
                                           u"duplicarán.\nSe ignorará 1 fila."_s);
    h.click(h.find(u"confirmImportButton"_s));
    QVERIFY(finished(h));
    // The three rows are two duplicates and one note, so none is imported and the stored count
    // below stays at 2.
    QCOMPARE(text(h, u"resultSummary"_s), u"0 de 3 contraseñas importadas con éxito."_s);
    QCOMPARE(text(h, u"resultDuplicates"_s), u"2 ya estaban en la bóveda y no se han duplicado."_s);
    QCOMPARE(waitFor(h.ctx->database().getAllPasswords()).size(), 2);
}

void TstImportScreen::cancellingThePreviewWritesNothing()
{
    ScreenHarness h;
    storeVault(h);
    auto* screen = openImport(h, ScreenHarness::randomKey());
    QVERIFY(screen);
    h.ctx.fileDialogs->openAnswers.push_back(writeFile(h, u"export.csv"_s, kBitwardenCsv));

    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(previewShown(h));
    h.click(h.find(u"cancelImportButton"_s));
    QCOMPARE(screen->state(), ImportState::Idle);
    QVERIFY(visible(h, u"idleView"_s));
    // Gives anything queued by the cancelled preview the chance to run before the tables are
    // counted.
    QVERIFY(deliverPostedEvents());
    QCOMPARE(waitFor(h.ctx->database().getAllPasswords()).size(), 0);
    QCOMPARE(waitFor(h.ctx->database().getAllCategories()).size(), 0);
}

void TstImportScreen::previewListsTheFirstMessagesAndCountsTheRest()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openImport(h, ScreenHarness::randomKey()));
    // The valid entry is row 2, so the 25 rows without user or password are rows 3 to 27.
    QByteArray csv = "name,url,username,password\nbueno.example,,ana,pw\n";
    for (int i = 0; i < 25; ++i)
        csv += "vacia" + QByteArray::number(i) + ".example,,,\n";
    h.ctx.fileDialogs->openAnswers.push_back(writeFile(h, u"chrome.csv"_s, csv));

    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(previewShown(h));
    const QStringList lines = messageLines(h, u"previewMessageList"_s);
    // Twenty messages plus one closing line. Index 19 is the twentieth message, for row 3 + 19 =
    // 22, and the closing line covers the other 25 - 20 = 5, rows 23 to 27.
    QCOMPARE(lines.size(), 21);
    QCOMPARE(lines.first(), u"• Fila 3: Ignorada por no tener usuario ni contraseña."_s);
    QCOMPARE(lines.at(19), u"• Fila 22: Ignorada por no tener usuario ni contraseña."_s);
    QCOMPARE(lines.last(), u"• … y 5 avisos más."_s);
    // Only the beginning is compared, so further lines may follow in the summary.
    QVERIFY(text(h, u"previewSummary"_s).startsWith(u"Se añadirá 1 contraseña.\nSe ignorarán 25 filas."_s));
}

// A JSON export has no header or rows, so its messages speak of elements counted from 1: the note
// is the second item and is named "Elemento 2", where a CSV would give a row number.
void TstImportScreen::jsonExportIsPreviewedByItems()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openImport(h, ScreenHarness::randomKey()));
    h.ctx.fileDialogs->openAnswers.push_back(writeFile(h, u"bitwarden_export.json"_s,
                                                       R"({"encrypted": false, "folders": [], "items": [
                       {"type": 1, "name": "Banco", "login": {"username": "ana", "password": "1"}},
                       {"type": 2, "name": "Nota", "notes": "texto"}]})"));

    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(previewShown(h));
    QCOMPARE(text(h, u"previewFormat"_s), u"Formato reconocido: Bitwarden (JSON) (\"bitwarden_export.json\")"_s);
    QCOMPARE(text(h, u"previewSummary"_s), u"Se añadirá 1 contraseña.\nSe ignorará 1 elemento."_s);
    QCOMPARE(text(h, u"previewMessagesLabel"_s), u"Elementos ignorados y avisos:"_s);
    QCOMPARE(messageLines(h, u"previewMessageList"_s),
             QStringList{u"• Elemento 2: Ignorado por no ser un inicio de sesión (nota segura)."_s});
}

// The test class is declared in this .cpp file, so the code moc generates for it has to be
// included here, after the class.
QTEST_MAIN(TstImportScreen)
#include "tst_import_screen.moc"
