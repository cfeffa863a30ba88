// vz-screenshots OUTDIR: one PNG per screen and dialog of the vault, taken from the real widgets in
// the real window over a temporary vault with a few demo entries (a test context: fake platform
// services, its own folder). vz-screenshots --screen FILE: the whole display as it is now, once
// something is drawn on it (for the real program started beside it under a virtual display).
// Not part of the program: scripts/screenshots.sh runs it.
#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "screens/home_page.h"
#include "screens/login_screen.h"
#include "screens/welcome_screen.h"
#include "shell/auto_lock_service.h"
#include "shell/main_window.h"
#include "shell/navigator.h"
#include "store/database_helper.h"
#include "test_context.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScreen>
#include <QLineEdit>
#include <QListView>
#include <QTest>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

constexpr auto kDemoPassword = "demo";

struct Shooter
{
    MainWindow& window;
    QDir out;
    int failures = 0;

    void settle(int ms = 450)
    {
        QTest::qWait(ms);  // animations end, spinners move on, layouts settle
    }

    void shoot(const QString& name)
    {
        settle();
        const QString path = out.filePath(name + u".png"_s);
        if (!window.grab().save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            ++failures;
            return;
        }
        std::printf("%s\n", qPrintable(path));
    }

    template<typename T>
    T* find(const QString& name)
    {
        T* widget = nullptr;
        const bool shown =
            QTest::qWaitFor([&] { return (widget = window.findChild<T*>(name)) && widget->isVisible(); }, 5000);
        if (!shown) {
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

    void escape()
    {
        if (QWidget* focused = QApplication::focusWidget())
            QTest::keyClick(focused, Qt::Key_Escape);
        settle(250);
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
    waitFor(db.addCategory(u"Finanzas"_s, key));
    struct Demo
    {
        QString site, user, password, url, notes;
        qint64 category;
    };
    const QList<Demo> demos{
        {u"GitHub"_s, u"ana.garcia"_s, u"Tq7#vLm2$pWx9!"_s, u"https://github.com"_s, QString(), work},
        {u"Correo personal"_s, u"ana.garcia@example.com"_s, u"mar-azul-2024"_s, QString(),
         u"Pregunta de seguridad: nombre de la primera mascota."_s, personal},
        {u"Banco Nacional"_s, u"12345678Z"_s, u"9fK!2qR#x8Lp"_s, u"https://banco.example.com"_s, QString(), 0},
        {u"Netflix"_s, u"familia.garcia@example.com"_s, u"peliculas2024"_s, QString(), QString(), personal},
        {u"Intranet"_s, u"agarcia"_s, u"Cambiar-cada-90-dias"_s, u"https://intranet.example.com"_s, QString(), work},
    };
    for (const Demo& demo : demos) {
        QVariantMap values{{u"site"_s, demo.site}, {u"username"_s, demo.user}, {u"password"_s, demo.password},
                           {u"url"_s, demo.url}, {u"notes"_s, demo.notes}};
        if (demo.category)
            values.insert(u"category_id"_s, demo.category);
        waitFor(db.addPassword(values, key));
    }
    return key;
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
            QTest::qWait(1000);  // let the first page finish drawing
            return QGuiApplication::primaryScreen()->grabWindow(0).save(path) ? 0 : 1;
        }
    } while (clock.elapsed() < 20000);
    std::fprintf(stderr, "nothing appeared on the display\n");
    return 1;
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

    window.showFirstPage(new WelcomeScreen(ui));
    shooter.shoot(u"01-welcome"_s);

    shooter.click(u"createVaultButton"_s);
    shooter.type(u"masterPasswordInput"_s, u"secreto"_s);
    shooter.shoot(u"02-setup"_s);
    shooter.type(u"confirmPasswordInput"_s, u"secreto"_s);
    shooter.click(u"saveButton"_s);
    shooter.shoot(u"02b-setup-weak-password"_s);
    shooter.escape();

    const VaultKey key = createDemoVault(ctx);
    window.showFirstPage(new LoginScreen(ui));
    window.autoLock().stopTimer();
    shooter.type(u"masterPasswordInput"_s, u"contrasena"_s);
    shooter.shoot(u"03-login"_s);

    window.showFirstPage(new MyHomePage(ui, MyHomePage::kTitle, key));
    auto* list = shooter.find<QListView>(u"passwordList"_s);
    if (!QTest::qWaitFor([&] { return list && list->model() && list->model()->rowCount() > 0; }, 10000))
        std::fprintf(stderr, "the home page listed nothing\n");
    shooter.shoot(u"04-home"_s);

    shooter.type(u"searchField"_s, u"zzz"_s);
    shooter.shoot(u"05-home-no-results"_s);
    shooter.click(u"clearSearchButton"_s);

    shooter.click(u"addButton"_s);
    shooter.shoot(u"06-add-sheet"_s);
    shooter.click(u"newCategoryAction"_s);
    shooter.type(u"categoryNameInput"_s, u"Viajes"_s);
    shooter.shoot(u"07-new-category"_s);
    shooter.escape();

    shooter.click(u"addButton"_s);
    shooter.settle(300);
    shooter.click(u"newPasswordAction"_s);
    shooter.type(u"siteInput"_s, u"Tienda online"_s);
    shooter.type(u"usernameInput"_s, u"ana.garcia@example.com"_s);
    shooter.type(u"passwordInput"_s, u"Compras2024!"_s);
    shooter.shoot(u"08-form"_s);
    shooter.escape();

    if (list && list->model() && list->model()->rowCount() > 0) {
        const QRect row = list->visualRect(list->model()->index(0, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    }
    shooter.shoot(u"09-details"_s);
    shooter.click(u"deleteButton"_s);
    shooter.shoot(u"10-delete-confirmation"_s);
    shooter.escape();

    // The cover comes up through the real state change of a minimised window.
    window.showMinimized();
    shooter.shoot(u"11-privacy-cover"_s);
    window.showNormal();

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
    brokenShooter.shoot(u"12-unreadable-vault"_s);

    return shooter.failures + brokenShooter.failures == 0 ? 0 : 1;
}
