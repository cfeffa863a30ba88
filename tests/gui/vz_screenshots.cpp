// vz-screenshots OUTDIR: one PNG per screen and dialog of the vault, taken from the real widgets in
// the real window over a temporary vault with demo entries (a test context: fake platform
// services, its own folder). The entries have long site names and long notes of several lines, so
// that wrapping and clipping show. vz-screenshots --screen FILE: the whole display as it is now,
// once something is drawn on it (for the real program started beside it under a virtual display).
// Not part of the program: scripts/screenshots.sh runs it.
#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "screens/home_page.h"
#include "screens/login_screen.h"
#include "screens/welcome_screen.h"
#include "shell/auto_lock_service.h"
#include "shell/main_window.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "store/database_helper.h"
#include "test_context.h"
#include "test_files.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

constexpr auto kDemoPassword = "demo";

// Sites whose rows and dialogs are photographed by name.
const QString kLongSite = u"Banco Nacional de Crédito y Ahorro — Banca en línea para particulares"_s;
const QString kNotesSite = u"GitHub"_s;

struct Shooter
{
    MainWindow& window;
    QDir out;
    int failures = 0;

    void settle(int ms = 450)
    {
        QTest::qWait(ms); // animations end, spinners move on, layouts settle
    }

    void shoot(const QString& name, int settleMs = 450)
    {
        settle(settleMs);
        const QString path = out.filePath(name + u".png"_s);
        if (!window.grab().save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            ++failures;
            return;
        }
        std::printf("%s\n", qPrintable(path));
        std::fflush(stdout);
    }

    bool waitUntil(const std::function<bool()>& condition, const char* what, int timeoutMs = 30000)
    {
        if (QTest::qWaitFor(condition, timeoutMs))
            return true;
        std::fprintf(stderr, "gave up waiting: %s\n", what);
        ++failures;
        return false;
    }

    // The named widget that a person could see now: in the top dialog when one is open (the page
    // beneath may hold widgets of the same name), else anywhere in the window.
    template <typename T> T* visible(const QString& name)
    {
        Dialog* dialog = window.navigator().topDialog();
        QWidget* root = dialog ? static_cast<QWidget*>(dialog) : static_cast<QWidget*>(&window);
        const QList<T*> found = root->findChildren<T*>(name);
        for (T* widget : found) {
            if (widget->isVisible())
                return widget;
        }
        return nullptr;
    }

    template <typename T = QWidget> T* find(const QString& name)
    {
        T* widget = nullptr;
        if (!QTest::qWaitFor([&] { return (widget = visible<T>(name)) != nullptr; }, 10000)) {
            std::fprintf(stderr, "no visible %s\n", qPrintable(name));
            ++failures;
        }
        return widget;
    }

    void click(const QString& name)
    {
        if (auto* button = find<QAbstractButton>(name))
            QTest::mouseClick(button, Qt::LeftButton);
    }

    void type(const QString& name, const QString& text)
    {
        if (auto* edit = find<QLineEdit>(name)) {
            edit->setFocus();
            QTest::keyClicks(edit, text);
        }
    }

    // Escape as a person presses it: to what has the keyboard in the top dialog.
    void escape()
    {
        QWidget* target = QApplication::focusWidget();
        if (Dialog* dialog = window.navigator().topDialog())
            target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
        if (target)
            QTest::keyClick(target, Qt::Key_Escape);
        settle(250);
    }

    bool waitForDialog(const QString& name)
    {
        return waitUntil(
            [&] {
                Dialog* dialog = window.navigator().topDialog();
                return dialog && dialog->objectName() == name;
            },
            qPrintable(name));
    }

    // A notice stays for seconds; the next picture should not show it over its own screen.
    void waitForNoNotice()
    {
        waitUntil([&] { return window.notices().currentText().isEmpty(); }, "the notice to go", 15000);
    }

    bool waitForNoDialog()
    {
        return waitUntil([&] { return window.navigator().dialogCount() == 0; }, "no dialog");
    }

    bool waitForPage(const QString& name)
    {
        return waitUntil(
            [&] {
                QWidget* page = window.navigator().currentPage();
                return page && page->objectName() == name;
            },
            qPrintable(name));
    }

    void back()
    {
        if (auto* button = find<QAbstractButton>(u"backButton"_s))
            QTest::mouseClick(button, Qt::LeftButton);
        settle(250);
    }

    // Opens the entry of the home list whose site is `site`.
    void openEntry(const QString& site)
    {
        auto* list = find<QListView>(u"passwordList"_s);
        if (!list || !list->model())
            return;
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            if (index.data().toString() != site)
                continue;
            list->scrollTo(index);
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
            waitForDialog(u"passwordDetailsDialog"_s);
            return;
        }
        std::fprintf(stderr, "no row for %s\n", qPrintable(site));
        ++failures;
    }
};

VaultKey createDemoVault(TestContext& ctx)
{
    CryptoService crypto;
    const QByteArray salt = crypto.generateSalt();
    VaultKey key = CryptoService::deriveKeyBlocking(QString::fromLatin1(kDemoPassword), salt);
    PreferencesStore& prefs = ctx->preferences();
    prefs.setString(QString::fromLatin1(Prefs::kMasterSalt), QString::fromLatin1(salt.toBase64()));
    prefs.setString(QString::fromLatin1(Prefs::kMasterHash),
                    QString::fromLatin1(CryptoService::hashKeyForVerification(key).toBase64()));
    prefs.setBool(QString::fromLatin1(Prefs::kIsSetupComplete), true);
    prefs.setString(QString::fromLatin1(Prefs::kDeviceId), u"demo-device"_s);

    DatabaseHelper& db = ctx->database();
    const qint64 work = waitFor(db.addCategory(u"Trabajo"_s, key));
    const qint64 personal = waitFor(db.addCategory(u"Personal"_s, key));
    const qint64 money = waitFor(db.addCategory(u"Finanzas"_s, key));
    const qint64 streaming = waitFor(db.addCategory(u"Suscripciones y servicios de streaming de la familia"_s, key));
    struct Demo
    {
        QString site, user, password, url, notes;
        qint64 category;
    };
    const QList<Demo> demos{
        {kNotesSite, u"ana.garcia"_s, u"Tq7#vLm2$pWx9!"_s, u"https://github.com"_s,
         u"Cuenta del trabajo: los repositorios del equipo de datos.\n"
         u"Códigos de recuperación en el sobre azul del cajón de arriba.\n"
         u"Segundo factor con la aplicación del móvil (no con SMS).\n"
         u"Revisar las claves SSH cada seis meses."_s,
         work},
        {u"Correo personal"_s, u"ana.garcia@example.com"_s, u"mar-azul-2024"_s, QString(),
         u"Pregunta de seguridad: nombre de la primera mascota."_s, personal},
        {kLongSite, u"12345678Z"_s, u"9fK!2qR#x8Lp"_s,
         u"https://banca-en-linea.banco-nacional-de-credito.example.com/particulares/acceso-seguro"_s,
         u"La tarjeta de coordenadas está en la caja fuerte del despacho, junto con los contratos de la hipoteca "
         u"y los recibos del seguro del hogar; si se pierde, hay que llamar al 900 123 456 desde el teléfono "
         u"registrado y pedir una nueva, que tarda unos diez días laborables en llegar por correo certificado.\n"
         u"\n"
         u"Gestor: Marta Pérez (extensión 2231).\n"
         u"Referencia de la cuenta: ES76-0000-0000-0000-0000-0000"_s,
         money},
        {u"Netflix"_s, u"familia.garcia@example.com"_s, u"peliculas2024"_s, QString(), QString(), streaming},
        {u"Intranet"_s, u"agarcia"_s, u"Cambiar-cada-90-dias"_s, u"https://intranet.example.com"_s,
         u"Wifi de la oficina: red \"Oficina-5G\", clave 7f3a9c2e1b4d8f6a0c5e3b7d9f1a2c4e6b8d0f2a4c6e8b1d3f5a7c9e"_s,
         work},
        {u"Portal del Ayuntamiento de San Sebastián de los Reyes: sede electrónica y citas"_s,
         u"ana.garcia.fernandez.departamento.de.contabilidad@empresa-con-un-nombre-largo.example.com"_s,
         u"Ayto-2024-sede"_s, u"https://sede.ayuntamiento.example.es"_s, QString(), 0},
        {u"Wifi de casa"_s, u"router"_s, u"gato-naranja-en-el-tejado"_s, QString(),
         u"Router en el salón, detrás de la televisión.\nReiniciar si va lento."_s, personal},
    };
    for (const Demo& demo : demos) {
        QVariantMap values{{u"site"_s, demo.site},
                           {u"username"_s, demo.user},
                           {u"password"_s, demo.password},
                           {u"url"_s, demo.url},
                           {u"notes"_s, demo.notes}};
        if (demo.category)
            values.insert(u"category_id"_s, demo.category);
        // The two entries with a second factor have their one-time code secret stored.
        if (demo.site == kNotesSite || demo.site == u"Intranet"_s)
            values.insert(u"totp"_s, u"otpauth://totp/%1:ana?secret=JBSWY3DPEHPK3PXP&issuer=%1&algorithm=SHA1&digits=6"
                                     "&period=30"_s.arg(demo.site));
        waitFor(db.addPassword(values, key));
    }
    return key;
}

QString writeFile(const QDir& folder, const QString& name, const QByteArray& bytes)
{
    const QString path = folder.filePath(name);
    return ::writeFile(path, bytes) ? path : QString();
}

// A file long enough for the busy view to stay on screen while it is photographed.
QByteArray manyRows(int count)
{
    QByteArray csv = "site,username,password,notes,category\n";
    for (int i = 0; i < count; ++i)
        csv += "sitio" + QByteArray::number(i) + ".example.com,usuario" + QByteArray::number(i) + ",clave" +
               QByteArray::number(i) + ",\"Importada\nde la copia anterior\",Importadas\n";
    return csv;
}

// A file with some rows the import refuses, so that the result lists its messages.
QByteArray rowsWithMistakes()
{
    return "site,username,password,url,notes,category\n"
           "tienda.example.com,ana,Compras2024!,https://tienda.example.com,,Personal\n"
           ",,,,,\n"
           "foro.example.com,ana\n"
           "biblioteca.example.com,ana.garcia,libros-y-mas,,\"Carné 0042\nRenovar en enero\",\n"
           "solo-un-campo\n"
           ",,,,,\n";
}

// Another manager's export (Bitwarden's CSV) with a secure note and a login the vault already has,
// so that the preview shows every part.
QByteArray bitwardenExport()
{
    return "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
           "Trabajo,1,login,Intranet de la oficina,,,0,https://intranet.example,ana.garcia,Oficina#2024,\n"
           "Trabajo,,login,Correo corporativo,\"Cambiar cada 90 días\",,0,https://correo.example,ana,C0rreo!,"
           "JBSWY3DPEHPK3PXP\n"
           ",,note,Wifi de casa,La clave del router,,,,,,\n"
           "Ocio,,login,Cine,,,0,https://cine.example,ana,palomitas,steam://ABCDE\n"
           ",,login,tienda.example.com,,,0,https://tienda.example.com,ana,Compras2024!,\n";
}

// Waits until the display shows more than its empty background, then saves it.
int grabScreen(const QString& path)
{
    QElapsedTimer clock;
    clock.start();
    QImage picture;
    do {
        QTest::qWait(250);
        picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        const QRgb corner = picture.pixel(0, 0);
        bool uniform = true;
        for (int y = 0; y < picture.height() && uniform; y += 16) {
            for (int x = 0; x < picture.width() && uniform; x += 16)
                uniform = picture.pixel(x, y) == corner;
        }
        if (!uniform) {
            QTest::qWait(1000); // let the first page finish drawing
            return QGuiApplication::primaryScreen()->grabWindow(0).save(path) ? 0 : 1;
        }
    } while (clock.elapsed() < 20000);
    std::fprintf(stderr, "nothing appeared on the display\n");
    return 1;
}

// First run: the welcome page, the setup with its weak-password warning, the restore screen.
void shootFirstRun(Shooter& shooter, UiContext& ui)
{
    shooter.window.showFirstPage(new WelcomeScreen(ui));
    shooter.shoot(u"01-welcome"_s);

    shooter.click(u"createVaultButton"_s);
    shooter.type(u"masterPasswordInput"_s, u"secreto"_s);
    shooter.shoot(u"02-setup"_s);
    shooter.type(u"confirmPasswordInput"_s, u"secreto"_s);
    shooter.click(u"saveButton"_s);
    shooter.shoot(u"02b-setup-weak-password"_s);
    shooter.escape();

    // The setup took the welcome page's place; the restore is reached from a welcome page again.
    shooter.window.showFirstPage(new WelcomeScreen(ui));
    shooter.click(u"restoreVaultButton"_s);
    shooter.waitForPage(u"restoreScreen"_s);
    shooter.shoot(u"03-restore"_s);
    shooter.type(u"apiTokenInput"_s, u"vz_3f9a1c7e5b2d4f6a8c0e"_s);
    shooter.type(u"masterPasswordInput"_s, u"contrasena"_s);
    shooter.shoot(u"03b-restore-filled"_s);
}

// The vault: list, search, adding, details with long notes, editing, deleting, the cover.
void shootVault(Shooter& shooter, const VaultKey& key)
{
    MainWindow& window = shooter.window;
    UiContext& ui = window.ui();
    window.showFirstPage(new LoginScreen(ui));
    window.autoLock().stopTimer();
    shooter.type(u"masterPasswordInput"_s, u"contrasena"_s);
    shooter.shoot(u"04-login"_s);

    window.showFirstPage(new MyHomePage(ui, MyHomePage::kTitle, key));
    auto* list = shooter.find<QListView>(u"passwordList"_s);
    shooter.waitUntil([&] { return list && list->model() && list->model()->rowCount() > 0; }, "the home list");
    shooter.shoot(u"05-home"_s);

    shooter.type(u"searchField"_s, u"zzz"_s);
    shooter.shoot(u"06-home-no-results"_s);
    shooter.click(u"clearSearchButton"_s);
    shooter.type(u"searchField"_s, u"banco"_s);
    shooter.shoot(u"06b-home-search"_s);
    shooter.click(u"clearSearchButton"_s);

    shooter.click(u"addButton"_s);
    shooter.shoot(u"07-add-sheet"_s);
    shooter.click(u"newCategoryAction"_s);
    shooter.type(u"categoryNameInput"_s, u"Viajes"_s);
    shooter.shoot(u"08-new-category"_s);
    shooter.escape();
    shooter.waitForNoDialog();

    shooter.click(u"addButton"_s);
    shooter.settle(300);
    shooter.click(u"newPasswordAction"_s);
    shooter.type(u"siteInput"_s, u"Tienda online"_s);
    shooter.type(u"usernameInput"_s, u"ana.garcia@example.com"_s);
    shooter.type(u"passwordInput"_s, u"Compras2024!"_s);
    shooter.shoot(u"09-form"_s);
    // A one-time code secret that is none: the reason under the field.
    shooter.type(u"totpInput"_s, u"mi-clave-1"_s);
    shooter.click(u"saveButton"_s);
    shooter.settle(300);
    shooter.shoot(u"09b-form-one-time-code-refused"_s);
    shooter.escape();
    shooter.waitForNoDialog();

    shooter.openEntry(kLongSite);
    shooter.shoot(u"10-details-long-notes"_s);
    shooter.click(u"togglePasswordButton"_s);
    shooter.click(u"copy_username"_s);
    shooter.shoot(u"10b-details-password-shown-and-copied"_s);
    shooter.waitForNoNotice();
    shooter.click(u"editButton"_s);
    shooter.waitForDialog(u"passwordFormDialog"_s);
    shooter.shoot(u"11-edit-form"_s);
    // The lower half of the form: the notes as stored, and the category selector with its arrow,
    // focused from the keyboard.
    if (auto* selector = shooter.find<QComboBox>(u"categorySelect"_s)) {
        QWidget* parent = selector->parentWidget();
        while (parent && !qobject_cast<QScrollArea*>(parent))
            parent = parent->parentWidget();
        if (auto* scroll = qobject_cast<QScrollArea*>(parent))
            scroll->ensureWidgetVisible(selector);
        selector->setFocus(Qt::TabFocusReason);
    }
    shooter.shoot(u"11b-edit-form-notes-and-category"_s);
    shooter.escape();
    shooter.waitForNoDialog();

    shooter.openEntry(kNotesSite);
    shooter.shoot(u"12-details-notes-lines"_s);
    shooter.click(u"copy_totp"_s);
    shooter.shoot(u"12b-details-one-time-code-copied"_s);
    shooter.waitForNoNotice();
    shooter.click(u"deleteButton"_s);
    shooter.waitForDialog(u"confirmDeleteDialog"_s);
    shooter.shoot(u"13-delete-confirmation"_s);
    shooter.escape();
    shooter.escape();
    shooter.waitForNoDialog();

    // A narrow window: long names and notes wrap instead of running out of sight.
    window.resize(480, 680);
    shooter.shoot(u"14-narrow-home"_s);
    shooter.openEntry(kLongSite);
    shooter.shoot(u"14b-narrow-details"_s);
    shooter.escape();
    shooter.waitForNoDialog();
    window.resize(960, 680);

    // The cover comes up through the real state change of a minimised window.
    window.showMinimized();
    shooter.shoot(u"15-privacy-cover"_s);
    window.showNormal();
    shooter.settle();
}

// The settings and every screen and dialog they lead to.
void shootSettings(Shooter& shooter, TestContext& ctx)
{
    ctx.authenticator->supported = true; // the biometric tile shows
    shooter.click(u"settingsButton"_s);
    shooter.waitForPage(u"settingsScreen"_s);
    shooter.shoot(u"16-settings"_s);

    shooter.click(u"changeMasterPasswordTile"_s);
    shooter.waitForPage(u"changeMasterPasswordScreen"_s);
    shooter.shoot(u"16b-change-master-password"_s);
    shooter.back();
    shooter.waitForPage(u"settingsScreen"_s);

    shooter.click(u"manageCategoriesTile"_s);
    shooter.waitForPage(u"manageCategoriesScreen"_s);
    shooter.find(u"categoryRow"_s);
    shooter.shoot(u"17-categories"_s);
    shooter.click(u"renameButton"_s);
    shooter.waitForDialog(u"renameCategoryDialog"_s);
    shooter.shoot(u"17b-rename-category"_s);
    shooter.escape();
    shooter.waitForNoDialog();
    shooter.click(u"deleteButton"_s);
    shooter.waitForDialog(u"deleteCategoryDialog"_s);
    shooter.shoot(u"17c-delete-category"_s);
    shooter.escape();
    shooter.waitForNoDialog();
    shooter.back();
    shooter.waitForPage(u"settingsScreen"_s);

    shooter.click(u"apiTokenTile"_s);
    shooter.waitForDialog(u"apiTokenDialog"_s);
    shooter.shoot(u"18-token-dialog"_s);
    shooter.type(u"apiTokenInput"_s, u"vz_3f9a1c7e5b2d4f6a8c0e1b3d5f7a9c2e"_s);
    shooter.shoot(u"18b-token-dialog-filled"_s);
    shooter.escape();
    shooter.waitForNoDialog();

    shooter.click(u"autoLockTile"_s);
    shooter.waitForDialog(u"autoLockDialog"_s);
    shooter.shoot(u"19-idle-time-dialog"_s);
    shooter.escape();
    shooter.waitForNoDialog();

    // Turning biometric unlock on: the system check passes, then the master password is asked.
    ctx.authenticator->verifies = true;
    shooter.click(u"biometricSwitch"_s);
    shooter.waitForDialog(u"enableBiometricDialog"_s);
    shooter.shoot(u"20-enable-biometric-dialog"_s);
    shooter.escape();
    shooter.waitForNoDialog();

    // The export: without the system check, the master password; then the warning; then the file.
    ctx.authenticator->verifies = false;
    shooter.click(u"exportTile"_s);
    shooter.waitForDialog(u"exportPasswordDialog"_s);
    shooter.type(u"masterPasswordInput"_s, QString::fromLatin1(kDemoPassword));
    shooter.shoot(u"21-export-password"_s);
    shooter.click(u"confirmButton"_s);
    shooter.waitForDialog(u"exportWarningDialog"_s);
    shooter.shoot(u"22-export-warning"_s);
    // The keyboard on the warning's own button: its focus border on the orange.
    if (auto* confirm = shooter.find<QAbstractButton>(u"confirmButton"_s))
        confirm->setFocus(Qt::TabFocusReason);
    shooter.shoot(u"22b-export-warning-focused"_s, 150);
    ctx.fileDialogs->saveAnswers.push_back(QDir(ctx.folder()).filePath(u"boveda.csv"_s));
    shooter.click(u"confirmButton"_s);
    shooter.waitForNoDialog();
    shooter.waitUntil([&] { return QFile::exists(QDir(ctx.folder()).filePath(u"boveda.csv"_s)); }, "the export");
    shooter.shoot(u"23-export-done"_s, 250);
    shooter.waitForNoNotice();

    // The import: the format, a long file under way, its result; then a file with mistakes.
    shooter.click(u"importTile"_s);
    shooter.waitForPage(u"importScreen"_s);
    shooter.shoot(u"24-import"_s);
    const QDir folder(ctx.folder());
    ctx.fileDialogs->openAnswers.push_back(writeFile(folder, u"copia de seguridad del portátil.csv"_s, manyRows(3000)));
    shooter.click(u"selectFileButton"_s);
    if (auto* progress = shooter.find<QProgressBar>(u"importProgress"_s)) {
        shooter.waitUntil([&] { return progress->maximum() > 0 && progress->value() > progress->maximum() / 10; },
                          "the import's progress");
    }
    shooter.shoot(u"24b-import-busy"_s, 50);
    shooter.waitUntil([&] { return shooter.visible<QWidget>(u"resultView"_s) != nullptr; }, "the import's end", 120000);
    shooter.shoot(u"24c-import-result"_s);
    ctx.fileDialogs->openAnswers.push_back(writeFile(folder, u"contraseñas antiguas.csv"_s, rowsWithMistakes()));
    shooter.click(u"importAnotherButton"_s);
    shooter.click(u"selectFileButton"_s);
    shooter.find(u"messagesPanel"_s);
    shooter.shoot(u"24d-import-result-with-messages"_s);
    ctx.fileDialogs->openAnswers.push_back(writeFile(folder, u"bitwarden_export_20241201.csv"_s, bitwardenExport()));
    shooter.click(u"importAnotherButton"_s);
    shooter.click(u"selectFileButton"_s);
    shooter.waitUntil([&] { return shooter.visible<QWidget>(u"previewView"_s) != nullptr; }, "the import's preview");
    shooter.shoot(u"24e-import-preview"_s);
    shooter.click(u"confirmImportButton"_s);
    shooter.waitUntil([&] { return shooter.visible<QWidget>(u"resultView"_s) != nullptr; }, "the import's end");
    shooter.shoot(u"24f-import-preview-result"_s);
    shooter.back();
    shooter.waitForPage(u"settingsScreen"_s);

    shooter.click(u"closeVaultTile"_s);
    shooter.waitForDialog(u"closeVaultDialog"_s);
    shooter.shoot(u"25-close-vault-dialog"_s);
    shooter.escape();
    shooter.waitForNoDialog();
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--screen") == 0)
        return grabScreen(QString::fromLocal8Bit(argv[2]));
    if (argc != 2) {
        std::fprintf(stderr, "usage: vz-screenshots OUTDIR | vz-screenshots --screen FILE\n");
        return 2;
    }
    QDir out(QString::fromLocal8Bit(argv[1]));
    out.mkpath(u"."_s);

    TestContext ctx;
    MainWindow window(ctx.context());
    UiContext& ui = window.ui();
    window.autoLock().stopTimer();
    window.resize(960, 680);
    window.show();
    Shooter shooter{window, out};

    shootFirstRun(shooter, ui);
    const VaultKey key = createDemoVault(ctx);
    shootVault(shooter, key);
    shootSettings(shooter, ctx);

    // A vault file that cannot be read: the error view, never an empty list.
    TestContext broken;
    {
        QDir().mkpath(QFileInfo(broken->database().databasePath()).absolutePath());
        QFile file(broken->database().databasePath());
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray(4096, '\x5a'));
    }
    MainWindow brokenWindow(broken.context());
    brokenWindow.autoLock().stopTimer();
    brokenWindow.resize(960, 680);
    brokenWindow.show();
    Shooter brokenShooter{brokenWindow, out};
    brokenWindow.showFirstPage(new MyHomePage(brokenWindow.ui(), MyHomePage::kTitle, key));
    brokenShooter.settle(1500);
    brokenShooter.shoot(u"26-unreadable-vault"_s);

    return shooter.failures + brokenShooter.failures == 0 ? 0 : 1;
}
