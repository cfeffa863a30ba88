#pragma once

#include <QWidget>

#include <functional>
#include <memory>

class AppContext;
class MainWindow;
struct UiContext;

// The program's start-up once the toolkit exists, shared by the program and its start-up benchmark:
// the SQLite engine made ready, the preferences read, the window built with its first page.
class ShellStartup
{
public:
    using PageFactory = std::function<QWidget*(UiContext&)>;
    struct FirstPages
    {
        PageFactory welcome; // no vault on this computer yet
        PageFactory login;   // a vault to unlock; also what the auto-lock shows
    };

    // Throws AppError when Qt's SQLite driver is missing: no vault could be opened.
    static void ensureSqliteReady();
    // The window with the lock armed and the first page chosen by `is_setup_complete`.
    static std::unique_ptr<MainWindow> createWindow(AppContext& app, const FirstPages& pages);
};
