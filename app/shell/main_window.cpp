#include "shell/main_window.h"

#include "device/clipboard_manager.h"
#include "shell/auto_lock_service.h"
#include "shell/navigator.h"
#include "shell/notice_bar.h"
#include "shell/privacy_cover.h"
#include "shell/theme.h"
#include "shell/vault_session.h"
#include "shell/widgets/key_activation.h"
#include "utils/console.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabletEvent>
#include <QTimer>
#include <QToolButton>
#include <QTouchEvent>

using namespace Qt::StringLiterals;

namespace {

// The window is a window for assistive technology too (a plain top-level widget reads as a filler),
// so that screen readers follow it as they follow any application window.
QAccessibleInterface* windowFactory(const QString&, QObject* object)
{
    if (auto* window = qobject_cast<MainWindow*>(object))
        return new QAccessibleWidget(window, QAccessible::Window);
    return nullptr;
}

} // namespace

MainWindow::MainWindow(AppContext& app, QWidget* parent)
    : QWidget(parent)
    , m_app(app)
    , m_content(new QWidget(this))
    , m_cover(new PrivacyCover(this))
    , m_navigator(new Navigator(m_content))
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(windowFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
        Theme::apply(*application);
    setWindowTitle(u"Vazuzi Zadaz"_s);
    setWindowIcon(Theme::appIcon());
    setObjectName(u"mainWindow"_s);
    m_content->setObjectName(u"windowContent"_s);
    m_content->setAutoFillBackground(true);
    setMinimumSize(400, 520);

    m_notices = std::make_unique<NoticeBar>(app, m_content);
    m_autoLock = std::make_unique<AutoLockService>(app);
    m_clipboard = std::make_unique<ClipboardManager>(app);
    m_session = std::make_unique<VaultSession>();
    m_ui = std::make_unique<UiContext>(UiContext{app, *m_navigator, *m_notices, *m_autoLock, *m_clipboard, *m_session});

    // A lock closes the vault: its synchronisation ends before the pages that follow it go.
    connect(m_autoLock.get(), &AutoLockService::locking, m_session.get(), &VaultSession::close);

    // A notice stays readable above a dialog that opens after it.
    connect(m_navigator, &Navigator::dialogsChanged, m_notices.get(), &NoticeBar::raise);
    // While covered, the picture under the cover follows what changes (a lock, a notice).
    connect(m_navigator, &Navigator::pagesChanged, this, &MainWindow::refreshCoverSoon);
    connect(m_navigator, &Navigator::dialogsChanged, this, &MainWindow::refreshCoverSoon);
    connect(m_notices.get(), &Notices::shown, this, &MainWindow::refreshCoverSoon);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainWindow::onApplicationStateChanged);

    // Every press and drag anywhere in the window (pages, dialogs, sheets, drop-down lists) counts as
    // activity; the filter sees events before any widget can swallow them.
    qApp->installEventFilter(this);
    m_autoLock->initialize(m_navigator);
}

MainWindow::~MainWindow()
{
    qApp->removeEventFilter(this);
    m_session->close();
    // Pages and dialogs hold references to the services below: they go first.
    delete m_content;
    m_content = nullptr;
}

Notices& MainWindow::notices()
{
    return *m_notices;
}

QSize MainWindow::sizeHint() const
{
    return {960, 680};
}

void MainWindow::showFirstPage(QWidget* page)
{
    m_navigator->removeAllAndShow(page);
}

void MainWindow::bringToFront()
{
    showNormal();
    raise();
    activateWindow();
    consoleLine(u"Se abrió Vazuzi Zadaz de nuevo: se muestra la ventana que ya estaba abierta."_s);
}

bool MainWindow::isInsideWindow(const QObject* object) const
{
    if (!object || !object->isWidgetType())
        return false;
    // Parents, not windows: a drop-down list is a window of its own but belongs to this one.
    for (auto* w = static_cast<const QWidget*>(object); w; w = w->parentWidget()) {
        if (w == this)
            return true;
    }
    return false;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TabletPress:
        if (isInsideWindow(watched))
            m_autoLock->resetTimer();
        break;
    case QEvent::MouseMove:
        if (static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton && isInsideWindow(watched))
            m_autoLock->resetTimer();
        break;
    case QEvent::TabletMove:
        if (static_cast<QTabletEvent*>(event)->buttons() != Qt::NoButton && isInsideWindow(watched))
            m_autoLock->resetTimer();
        break;
    case QEvent::KeyPress:
        // Qt's push buttons answer Enter only inside a QDialog and its tool buttons never do; every
        // page and dialog here is a widget of this window, so Enter presses them here, as Space does.
        // (Our own buttons, chips, tiles and rows take Enter themselves.)
        if (qobject_cast<QPushButton*>(watched) || qobject_cast<QToolButton*>(watched)) {
            auto* button = static_cast<QAbstractButton*>(watched);
            if (isInsideWindow(button) && pressOnEnter(button, static_cast<QKeyEvent*>(event)))
                return true;
        }
        break;
    case QEvent::Paint:
        // Any widget of the window: the frame in which it paints is flushed before the timer runs.
        if (!m_firstPaintReported && m_navigator->currentPage() && isInsideWindow(watched)) {
            m_firstPaintReported = true;
            QTimer::singleShot(0, this, &MainWindow::firstPageDrawn);
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::onApplicationStateChanged(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        onStateChanged(Lifecycle::Resumed);
        break;
    case Qt::ApplicationInactive:
        onStateChanged(Lifecycle::Inactive);
        break;
    case Qt::ApplicationHidden:
        onStateChanged(Lifecycle::Hidden);
        break;
    case Qt::ApplicationSuspended:
        onStateChanged(Lifecycle::Paused);
        break;
    }
}

void MainWindow::onStateChanged(Lifecycle state)
{
    switch (state) {
    case Lifecycle::Paused:
    case Lifecycle::Hidden:
        if (!m_coverShown) {
            m_coverShown = true;
            m_cover->setGeometry(rect());
            m_cover->capture(m_content);
            m_cover->show();
            m_cover->raise();
        }
        break;
    case Lifecycle::Resumed:
        if (m_coverShown) {
            m_coverShown = false;
            m_cover->hide();
        }
        break;
    case Lifecycle::Inactive:
    case Lifecycle::Detached:
        break;
    }
}

void MainWindow::refreshCoverSoon()
{
    if (!m_coverShown || m_refreshPending)
        return;
    m_refreshPending = true;
    QTimer::singleShot(0, this, [this] {
        m_refreshPending = false;
        if (m_coverShown)
            m_cover->capture(m_content);
    });
}

void MainWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        if (windowState() & Qt::WindowMinimized) {
            onStateChanged(Lifecycle::Hidden);
        } else if (static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized) {
            // Brought back: resumed only once the application has the user's attention again.
            onStateChanged(QGuiApplication::applicationState() == Qt::ApplicationActive && isActiveWindow()
                               ? Lifecycle::Resumed
                               : Lifecycle::Inactive);
        }
    } else if (event->type() == QEvent::ActivationChange && isActiveWindow() && !isMinimized() &&
               QGuiApplication::applicationState() == Qt::ApplicationActive) {
        onStateChanged(Lifecycle::Resumed);
    }
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_content->setGeometry(rect());
    m_cover->setGeometry(rect());
    refreshCoverSoon();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_content->setGeometry(rect());
}

void MainWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Hidden by the system (to the tray, another desktop) rather than minimised.
    if (event->spontaneous())
        onStateChanged(Lifecycle::Hidden);
}
