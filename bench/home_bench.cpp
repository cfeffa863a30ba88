// Figures of the home screen and of start-up. Each prints "bench <name> <value> <unit>".
//
// startup_to_first_page_ms: from starting the program's process to its first page drawn. The bench
// starts itself again as a child that runs the program's start-up (toolkit, SQLite check,
// preferences, window, first page) in a fresh profile and reports when the first page has been
// painted; the time is taken here, so loading the executable and its libraries counts too.
//
// home_load_10k_ms: a home page over 10,000 entries and 100 categories, from showing it to its list
// (read, decrypt on the worker threads, sort); median of five after a warm-up.
// home_load_10k_cpu_ms: the processor time all threads spent in those loads (the old page's list is
// freed on a worker meanwhile, so that counts too).
// home_load_10k_totp_ms (and _cpu_ms): the same over a vault whose every entry has a one-time code
// secret.
// filter_keystroke_10k_ms: one key typed into the search field over those entries, the list
// redrawn; median of 36 keystrokes.
// unlock_ui_stall_max_ms: the longest the interface thread goes unanswered from pressing
// "Desbloquear" (Argon2id on the workers) until the home page lists the 10,000 entries.
// unlock_to_list_10k_ms: from that press until the list is shown, the derivation included; median
// of three.
// change_password_ui_stall_max_ms: the longest the interface thread goes unanswered from pressing
// "Cambiar contraseña" over those entries (two derivations, the re-encryption of the vault) until
// the home page under the new key lists them. change_password_10k_ms: that whole time.
#include "composition/system_services.h"
#include "crypto/crypto_service.h"
#include "platform/authenticator.h"
#include "platform/clipboard.h"
#include "platform/device_info_provider.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "platform/secure_store.h"
#include "screens/change_master_password_screen.h"
#include "screens/home_page.h"
#include "screens/login_screen.h"
#include "screens/welcome_screen.h"
#include "shell/main_window.h"
#include "shell/navigator.h"
#include "shell/qt_file_dialogs.h"
#include "shell/shell_startup.h"
#include "store/database_helper.h"
#include "test_context.h"
#include "ui_stall_meter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

constexpr const char* kStartupChildFlag = "--startup-child";

ShellStartup::FirstPages firstPages()
{
    return {
        [](UiContext& ui) -> QWidget* { return new WelcomeScreen(ui); },
        [](UiContext& ui) -> QWidget* { return new LoginScreen(ui); },
    };
}

// The program's start-up, as host/main.cpp runs it; prints one line once the first page is drawn.
int runStartupChild(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(u"VazuziZadaz"_s);
    QApplication::setOrganizationName(u"VazuziZadaz"_s);
    QApplication::setApplicationDisplayName(u"Vazuzi Zadaz"_s);
    ShellStartup::ensureSqliteReady();
    AppContext::Services services = SystemServices::create();
    services.fileDialogs = std::make_unique<QtFileDialogs>();
    AppContext context(std::move(services));
    const std::unique_ptr<MainWindow> window = ShellStartup::createWindow(context, firstPages());
    QObject::connect(window.get(), &MainWindow::firstPageDrawn, &application, [&application] {
        std::puts("first-page-drawn");
        std::fflush(stdout);
        application.quit();
    });
    window->show();
    return QApplication::exec();
}

double startupToFirstPageMs(const QString& self)
{
    QList<double> samples;
    for (int run = 0; run < 7; ++run) {
        QTemporaryDir profile;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HOME"_s, profile.path());
        environment.insert(u"XDG_CONFIG_HOME"_s, profile.filePath(u"config"_s));
        environment.insert(u"XDG_DATA_HOME"_s, profile.filePath(u"data"_s));
        environment.insert(u"XDG_CACHE_HOME"_s, profile.filePath(u"cache"_s));
        if (!environment.contains(u"QT_QPA_PLATFORM"_s))
            environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer clock;
        clock.start();
        child.start(self, {QString::fromLatin1(kStartupChildFlag)});
        bool drawn = false;
        while (!drawn && child.waitForReadyRead(30000))
            drawn = child.readAll().contains("first-page-drawn");
        const double elapsed = clock.nsecsElapsed() / 1e6;
        child.waitForFinished(10000);
        if (!drawn) {
            std::fprintf(stderr, "start-up child did not draw its first page\n");
            return -1;
        }
        if (run > 0) // the first run warms the file cache
            samples.append(elapsed);
    }
    std::sort(samples.begin(), samples.end());
    return samples.at(samples.size() / 2);
}

// ---- the home screen ---------------------------------------------------------------------------

constexpr int kEntries = 10000;
constexpr int kCategories = 100;
const QString kMasterPassword = u"contraseña maestra de prueba"_s;

QString uuidFor(const char* kind, int n)
{
    return u"%1-0000-4000-8000-%2"_s.arg(QString::fromLatin1(kind)).arg(n, 12, 10, QLatin1Char('0'));
}

// A vault of 10,000 entries (all five texts filled, and a one-time code secret when `withCodes`) in
// 100 categories, written in one merge.
void seedVault(DatabaseHelper& database, const VaultKey& key, bool withCodes = false)
{
    const CryptoService crypto;
    const QString stamp = u"2024-05-01T08:30:00.250Z"_s;
    QJsonArray categories;
    for (int i = 0; i < kCategories; ++i) {
        categories.append(QJsonObject{{u"uuid"_s, uuidFor("c0000000", i)},
                                      {u"name"_s, crypto.encrypt(u"Categoría %1"_s.arg(i), key)},
                                      {u"is_deleted"_s, 0},
                                      {u"created_at"_s, stamp},
                                      {u"updated_at"_s, stamp}});
    }
    QJsonArray entries;
    for (int i = 0; i < kEntries; ++i) {
        // Sites in no particular order, so the sort has work to do.
        const int scrambled = int((qint64(i) * 7919) % kEntries);
        entries.append(QJsonObject{{u"uuid"_s, uuidFor("e0000000", i)},
                                   {u"site"_s, crypto.encrypt(u"Sitio %1"_s.arg(scrambled), key)},
                                   {u"username"_s, crypto.encrypt(u"usuario%1@example.com"_s.arg(i), key)},
                                   {u"password"_s, crypto.encrypt(u"clave-segura-%1!Xy"_s.arg(i), key)},
                                   {u"notes"_s, crypto.encrypt(u"Nota de la entrada %1"_s.arg(i), key)},
                                   {u"url"_s, crypto.encrypt(u"https://sitio%1.example.com/login"_s.arg(i), key)},
                                   {u"is_deleted"_s, false},
                                   {u"created_at"_s, stamp},
                                   {u"updated_at"_s, stamp},
                                   {u"category_uuid"_s, uuidFor("c0000000", i % kCategories)}});
        if (withCodes) {
            QJsonObject entry = entries.last().toObject();
            entry.insert(u"totp"_s, crypto.encrypt(u"otpauth://totp/Sitio%201:usuario%1%40example.com?secret="
                                                   "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Sitio%201&algorithm=SHA1"
                                                   "&digits=6&period=30"_s.arg(i),
                                                   key));
            entries.replace(entries.size() - 1, entry);
        }
    }
    waitFor(database.applyServerChanges(entries, categories));
}

double median(QList<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.at(samples.size() / 2);
}

// Shows a new home page and waits for its first load; the time from showing it to its list.
// Processor time of every thread of this process: on a busy machine the steadier figure.
double processCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct Load
{
    double wallMs = 0;
    double cpuMs = 0;
};

Load timeHomeLoad(MainWindow& window, const VaultKey& key)
{
    auto* home = new MyHomePage(window.ui(), MyHomePage::kTitle, key);
    QSignalSpy loaded(home, &MyHomePage::loadFinished);
    const double cpuBefore = processCpuMs();
    QElapsedTimer clock;
    clock.start();
    window.showFirstPage(home);
    loaded.wait(60000);
    return {clock.nsecsElapsed() / 1e6, processCpuMs() - cpuBefore};
}

// "<name>_ms" and "<name>_cpu_ms": the medians of five loads after one that opens the database and
// warms the caches.
void reportHomeLoads(MainWindow& window, const VaultKey& key, const char* name)
{
    timeHomeLoad(window, key);
    QList<double> loads;
    QList<double> loadsCpu;
    for (int run = 0; run < 5; ++run) {
        const Load load = timeHomeLoad(window, key);
        loads.append(load.wallMs);
        loadsCpu.append(load.cpuMs);
    }
    std::printf("bench %s_ms %.1f ms\n", name, median(loads));
    std::printf("bench %s_cpu_ms %.1f ms\n", name, median(loadsCpu));
    std::fflush(stdout);
}

// One search keystroke: the filter over every entry, the list and the count line redrawn.
double timeKeystrokes(MainWindow& window)
{
    auto* search = window.navigator().currentPage()->findChild<QLineEdit*>(u"searchField"_s);
    QList<double> samples;
    const QList<int> keys{Qt::Key_S, Qt::Key_I,         Qt::Key_Backspace, Qt::Key_Backspace,
                          Qt::Key_1, Qt::Key_Backspace, Qt::Key_U,         Qt::Key_Backspace,
                          Qt::Key_9, Qt::Key_9,         Qt::Key_Backspace, Qt::Key_Backspace};
    for (int round = 0; round < 3; ++round) {
        for (const int key : keys) {
            QElapsedTimer clock;
            clock.start();
            QTest::keyClick(search, Qt::Key(key));
            QCoreApplication::processEvents();
            samples.append(clock.nsecsElapsed() / 1e6);
        }
    }
    return median(samples);
}

struct Stall
{
    double longestMs = -1; // the longest gap between two ticks of a 1 ms timer
    double ownWorkMs = 0;  // how much of that gap the interface thread itself was working
    double toListMs = -1;  // from the press until the home page has listed the vault
};

// The longest the interface thread goes unanswered from `press` until a home page has listed the
// vault (UiStallMeter).
Stall watchUntilListed(MainWindow& window, const std::function<void()>& press)
{
    Stall stall;
    UiStallMeter meter;
    bool listed = false;
    QElapsedTimer sincePress;
    QObject::connect(&window.navigator(), &Navigator::pagesChanged, meter.context(), [&] {
        if (auto* home = qobject_cast<MyHomePage*>(window.navigator().currentPage()))
            QObject::connect(home, &MyHomePage::loadFinished, meter.context(), [&] {
                listed = true;
                stall.toListMs = sincePress.nsecsElapsed() / 1e6;
            });
    });
    meter.start();
    sincePress.start();
    press();
    (void)QTest::qWaitFor([&] { return listed; }, 120000);
    meter.stop();
    stall.longestMs = listed ? meter.longestMs() : -1;
    stall.ownWorkMs = meter.ownWorkMs();
    return stall;
}

// From pressing "Desbloquear" (Argon2id on the workers) until the home page lists the vault.
Stall unlockStall(MainWindow& window)
{
    window.showFirstPage(new LoginScreen(window.ui()));
    // Pressed once the page is on screen and settled, as a person would: not while its first frame
    // is still being drawn.
    QTest::qWait(200);
    QWidget* login = window.navigator().currentPage();
    login->findChild<QLineEdit*>(u"masterPasswordInput"_s)->setText(kMasterPassword);
    return watchUntilListed(
        window, [login] { QTest::mouseClick(login->findChild<QPushButton*>(u"unlockButton"_s), Qt::LeftButton); });
}

// From pressing "Cambiar contraseña" until the home page under the new key lists the vault.
Stall changeStall(MainWindow& window, const VaultKey& key)
{
    window.showFirstPage(new ChangeMasterPasswordScreen(window.ui(), key));
    QCoreApplication::processEvents();
    QWidget* page = window.navigator().currentPage();
    page->findChild<QLineEdit*>(u"currentPasswordInput"_s)->setText(kMasterPassword);
    const QString next = u"Otra frase de paso, larga y nueva 2026!"_s;
    page->findChild<QLineEdit*>(u"newPasswordInput"_s)->setText(next);
    page->findChild<QLineEdit*>(u"confirmPasswordInput"_s)->setText(next);
    return watchUntilListed(window, [page] {
        QTest::mouseClick(page->findChild<QPushButton*>(u"changePasswordButton"_s), Qt::LeftButton);
    });
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], kStartupChildFlag) == 0)
        return runStartupChild(argc, argv);

    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    std::printf("bench startup_to_first_page_ms %.1f ms\n",
                startupToFirstPageMs(QCoreApplication::applicationFilePath()));
    std::fflush(stdout);

    TestContext ctx;
    ctx.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 0);
    const QByteArray salt = CryptoService(&ctx->random()).generateSalt();
    const VaultKey key = CryptoService::deriveKeyBlocking(kMasterPassword, salt);
    ctx.preferences->setString(QString::fromLatin1(Prefs::kMasterSalt), QString::fromLatin1(salt.toBase64()));
    ctx.preferences->setString(QString::fromLatin1(Prefs::kMasterHash),
                               QString::fromLatin1(CryptoService::hashKeyForVerification(key).toBase64()));
    seedVault(ctx->database(), key);

    MainWindow window(ctx.context());
    window.resize(960, 680);
    window.show();
    reportHomeLoads(window, key, "home_load_10k");
    {
        // The same vault in a file of its own, every entry with a one-time code secret.
        TestContext codesContext;
        codesContext.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 0);
        seedVault(codesContext->database(), key, true);
        MainWindow codesWindow(codesContext.context());
        codesWindow.resize(960, 680);
        codesWindow.show();
        reportHomeLoads(codesWindow, key, "home_load_10k_totp");
    }
    std::printf("bench filter_keystroke_10k_ms %.2f ms\n", timeKeystrokes(window));
    // Three unlocks (Argon2id each); the median of their longest stalls.
    QList<Stall> stalls;
    for (int run = 0; run < 3; ++run)
        stalls.append(unlockStall(window));
    std::sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.longestMs < b.longestMs; });
    std::printf("bench unlock_ui_stall_max_ms %.1f ms\n", stalls.at(1).longestMs);
    std::sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.toListMs < b.toListMs; });
    std::printf("bench unlock_to_list_10k_ms %.1f ms\n", stalls.at(1).toListMs);
    std::fprintf(stderr, "unlock stalls (ms, own work in brackets):");
    for (const Stall& stall : stalls)
        std::fprintf(stderr, " %.1f (%.1f)", stall.longestMs, stall.ownWorkMs);
    std::fprintf(stderr, "\n");
    // Last: the vault is on another key afterwards.
    const Stall change = changeStall(window, key);
    std::printf("bench change_password_ui_stall_max_ms %.1f ms\n", change.longestMs);
    std::printf("bench change_password_10k_ms %.1f ms\n", change.toListMs);
    std::fprintf(stderr, "change stall own work: %.1f ms\n", change.ownWorkMs);
    return 0;
}
