#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>

class AppContext;
class Navigator;

// Locks the vault after a time without pointer activity: every page and dialog goes and a fresh
// login screen stands alone, so the pages holding the vault key are destroyed with it. The idle
// time is the user's `auto_lock_minutes` (absent: 5; 0: never), read again at every reset.
// The shell makes one for the whole process and hands it out through the UiContext.
class AutoLockService : public QObject
{
    Q_OBJECT
public:
    using LoginScreenFactory = std::function<QWidget*()>;

    explicit AutoLockService(AppContext& app, QObject* parent = nullptr);

    // The login screen the lock shows; the screens are built on top of the shell, so it is given.
    void setLoginScreenFactory(LoginScreenFactory factory) { m_loginScreen = std::move(factory); }

    // Keeps the navigator the lock acts on and arms the timer at once.
    void initialize(Navigator* navigator);
    // Cancels the pending lock and arms a new one for the current setting (none for "never").
    void resetTimer();
    // Cancels the pending lock, if any.
    void stopTimer();
    // Locks at once, as the timer does when it expires (the settings' "lock now").
    void lockNow() { lockApp(); }
    // While held (by work that moves the vault to a new key, say), a lock waits; the last release
    // carries out a lock that came meanwhile.
    void hold();
    void release();

    bool isTimerPending() const { return m_lockTimer.isActive(); }
    std::chrono::milliseconds pendingInterval() const { return m_lockTimer.intervalAsDuration(); }
    std::chrono::milliseconds remainingTime() const { return m_lockTimer.remainingTimeAsDuration(); }

Q_SIGNALS:
    // The lock is about to remove the pages: what the open vault runs ends first.
    void locking();
    void locked();

private:
    void lockApp();

    AppContext& m_app;
    QPointer<Navigator> m_navigator;
    int m_holds = 0;
    bool m_lockWaiting = false;
    LoginScreenFactory m_loginScreen;
    // One timer, restarted on every reset: at most one lock is ever pending.
    QTimer m_lockTimer;
    int m_modalClosingAttempts = 0;
};
