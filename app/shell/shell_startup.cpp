#include "shell/shell_startup.h"

#include "context/app_context.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/errors.h"
#include "shell/auto_lock_service.h"
#include "shell/main_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSqlDatabase>

void ShellStartup::ensureSqliteReady()
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
        throw AppError(QStringLiteral("No se encontró el motor de base de datos SQLite (controlador QSQLITE)."));
}

std::unique_ptr<MainWindow> ShellStartup::createWindow(AppContext& app, const FirstPages& pages)
{
    const bool setupComplete = app.preferences().getBool(QString::fromLatin1(Prefs::kIsSetupComplete)).value_or(false);
    auto window = std::make_unique<MainWindow>(app);
    QSize size = window->sizeHint();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableSize());
    window->resize(size);
    UiContext& ui = window->ui();
    window->autoLock().setLoginScreenFactory([&ui, login = pages.login] { return login(ui); });
    window->showFirstPage(setupComplete ? pages.login(ui) : pages.welcome(ui));
    return window;
}
