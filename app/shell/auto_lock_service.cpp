#include "shell/auto_lock_service.h"

#include "context/app_context.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "shell/navigator.h"

#include <QApplication>
#include <QDialog>

using namespace std::chrono_literals;

AutoLockService::AutoLockService(AppContext& app, QObject* parent)
    : QObject(parent)
    , m_app(app)
{
    m_lockTimer.setSingleShot(true);
    m_lockTimer.setTimerType(Qt::PreciseTimer); // never early: "5 minutes" means at least 5 minutes
    connect(&m_lockTimer, &QTimer::timeout, this, &AutoLockService::lockApp);
}

void AutoLockService::initialize(Navigator* navigator)
{
    m_navigator = navigator;
    resetTimer();
}

void AutoLockService::resetTimer()
{
    stopTimer();
    int minutes = m_app.preferences()
                      .getInt(QString::fromLatin1(Prefs::kAutoLockMinutes))
                      .value_or(Prefs::kDefaultAutoLockMinutes);
    // A negative value can only come from a damaged store; it must not lock over and over.
    if (minutes < 0)
        minutes = Prefs::kDefaultAutoLockMinutes;
    if (minutes == 0)
        return;
    m_lockTimer.start(m_app.scaled(std::chrono::minutes(minutes)));
}

void AutoLockService::stopTimer()
{
    m_lockTimer.stop();
}

void AutoLockService::hold()
{
    ++m_holds;
}

void AutoLockService::release()
{
    if (m_holds > 0 && --m_holds == 0 && m_lockWaiting) {
        m_lockWaiting = false;
        QTimer::singleShot(0, this, &AutoLockService::lockApp);
    }
}

void AutoLockService::lockApp()
{
    if (!m_navigator || !m_navigator->isAttached() || !m_loginScreen)
        return;
    if (m_holds > 0) {
        m_lockWaiting = true;
        return;
    }
    // A system file dialog runs its own event loop under the page that opened it: close it first and
    // lock once that loop has returned, so the page is not destroyed beneath its caller.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && m_modalClosingAttempts < 10) {
        ++m_modalClosingAttempts;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        QTimer::singleShot(0, this, &AutoLockService::lockApp);
        return;
    }
    m_modalClosingAttempts = 0;
    Q_EMIT locking();
    m_navigator->removeAllAndShow(m_loginScreen());
    Q_EMIT locked();
}
