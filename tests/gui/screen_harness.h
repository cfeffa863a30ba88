#pragma once

#include "crypto/vault_key.h"
#include "shell/main_window.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "store/database_helper.h"
#include "test_context.h"

#include <QList>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class QListView;
class MyHomePage;

// The real window with the vault screens on it, over a context of fakes with shrunk time. The
// idle lock is off unless a test switches it on. Every notice shown is recorded (they vanish
// quickly under the shrunk time).
class ScreenHarness
{
public:
    explicit ScreenHarness(double timeScale = 0.001,
                           const std::function<void(AppContext::Services&)>& adjustContext = {});
    ~ScreenHarness();

    TestContext ctx;
    MainWindow window;
    QStringList notices;
    QList<NoticeColour> noticeColours;

    UiContext& ui() { return window.ui(); }
    Navigator& navigator() { return window.navigator(); }
    QWidget* page() { return navigator().currentPage(); }
    Dialog* dialog() { return navigator().topDialog(); }
    QString lastNotice() const { return notices.isEmpty() ? QString() : notices.last(); }

    // The named widget in the top dialog, or on the current page when no dialog is open.
    template <typename T = QWidget> T* find(const QString& name)
    {
        QWidget* root = dialog() ? static_cast<QWidget*>(dialog()) : page();
        return root ? root->findChild<T*>(name) : nullptr;
    }

    // A person's actions: click into a field and type; click a widget (at a point of it).
    static void type(QWidget* field, const QString& text);
    static void replaceText(QWidget* field, const QString& text);
    static void click(QWidget* widget, QPoint at = {});

    // Shows a home page for `key` and waits for its first load.
    MyHomePage* openHome(const VaultKey& key);
    // The idle lock going off now: every page and dialog goes, the login page stands alone. The
    // pages are deleted before this returns, as the event loop deletes them before it delivers any
    // answer that arrives later (waits in a test run the loop in a way that may put this off).
    void lock();
    // Waits until the current page has this object name.
    bool waitForPage(const QString& objectName, int timeoutMs = 30000);

    // Home list helpers.
    QListView* list();
    QStringList shownSites();
    QString countLine();
    void clickRow(int row);

    // Stores an entry or a category straight through the store.
    qint64 addEntry(const VaultKey& key, const QVariantMap& values);
    qint64 addCategory(const VaultKey& key, const QString& name);

    static VaultKey randomKey();
};

// Waits until the top dialog has this object name.
bool dialogIs(ScreenHarness& h, const QString& name);
// Waits until no dialog is open.
bool noDialog(ScreenHarness& h);
