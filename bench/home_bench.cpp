// Figures of the home screen and of start-up. Each prints "bench <name> <value> <unit>".
//
// startup_to_first_page_ms: from starting the program's process to its first page drawn. The bench
// starts itself again as a child that runs the program's start-up (toolkit, SQLite check,
// preferences, window, first page) in a fresh profile and reports when the first page has been
// painted; the time is taken here, so loading the executable and its libraries counts too.
#include "platform/app_context.h"
#include "platform/authenticator.h"
#include "platform/clipboard.h"
#include "platform/device_info_provider.h"
#include "platform/preferences_store.h"
#include "platform/secure_store.h"
#include "shell/main_window.h"
#include "shell/placeholder_page.h"
#include "shell/qt_file_dialogs.h"
#include "shell/shell_startup.h"
#include "store/database_helper.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace Qt::StringLiterals;

namespace {

constexpr const char* kStartupChildFlag = "--startup-child";

ShellStartup::FirstPages firstPages()
{
    return {
        [](UiContext& ui) -> QWidget* { return new PlaceholderPage(ui.navigator, u"Bienvenido a tu Gestor de Contraseñas"_s); },
        [](UiContext& ui) -> QWidget* { return new PlaceholderPage(ui.navigator, u"Desbloquear"_s); },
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
    AppContext::Services services = AppContext::systemServices();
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
        if (run > 0)  // the first run warms the file cache
            samples.append(elapsed);
    }
    std::sort(samples.begin(), samples.end());
    return samples.at(samples.size() / 2);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], kStartupChildFlag) == 0)
        return runStartupChild(argc, argv);

    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    std::printf("bench startup_to_first_page_ms %.1f ms\n", startupToFirstPageMs(QCoreApplication::applicationFilePath()));
    std::fflush(stdout);

    // The home screen's figures follow here.
    return 0;
}
