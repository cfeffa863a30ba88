#pragma once

#include "shell/ui_context.h"

#include <QWidget>

#include <memory>

class AppContext;
class AutoLockService;
class ClipboardManager;
class Navigator;
class NoticeBar;
class Notices;
class PrivacyCover;
class VaultSession;

// The one window: the navigation stack with its dialog layers, the notice bar over its bottom edge,
// and the privacy cover over everything while the application is in the background. It reports
// every press and drag inside it to the auto-lock.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    // The application's lifecycle as the cover follows it.
    enum class Lifecycle { Resumed, Inactive, Hidden, Paused, Detached };

    explicit MainWindow(AppContext& app, QWidget* parent = nullptr);
    ~MainWindow() override;

    UiContext& ui() { return *m_ui; }
    Navigator& navigator() { return *m_navigator; }
    Notices& notices();
    AutoLockService& autoLock() { return *m_autoLock; }
    ClipboardManager& clipboard() { return *m_clipboard; }
    VaultSession& session() { return *m_session; }

    // The first page; everything else on the stack goes.
    void showFirstPage(QWidget* page);
    // Back in front, restored from a minimised state, with the keyboard: what a second start of the
    // program asks for instead of opening the vault again.
    void bringToFront();
    bool isPrivacyCoverShown() const { return m_coverShown; }

    QSize sizeHint() const override;

Q_SIGNALS:
    void firstPageDrawn();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void onStateChanged(Lifecycle state);
    void onApplicationStateChanged(Qt::ApplicationState state);
    void refreshCoverSoon();
    bool isInsideWindow(const QObject* object) const;

    AppContext& m_app;
    QWidget* m_content;
    PrivacyCover* m_cover;
    Navigator* m_navigator;
    std::unique_ptr<NoticeBar> m_notices;
    std::unique_ptr<AutoLockService> m_autoLock;
    std::unique_ptr<ClipboardManager> m_clipboard;
    std::unique_ptr<VaultSession> m_session;
    std::unique_ptr<UiContext> m_ui;
    bool m_coverShown = false;
    bool m_refreshPending = false;
    bool m_firstPaintReported = false;
};
