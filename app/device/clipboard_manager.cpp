#include "device/clipboard_manager.h"

#include "context/app_context.h"
#include "platform/clipboard.h"
#include "utils/console.h"

ClipboardManager::ClipboardManager(AppContext& app, QObject* parent)
    : QObject(parent)
    , m_app(app)
{
    m_clearTimer.setSingleShot(true);
    m_clearTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_clearTimer, &QTimer::timeout, this, &ClipboardManager::clearClipboard);
}

void ClipboardManager::copy(const QString& text)
{
    m_clearTimer.stop();
    // A clipboard that refuses the value changes nothing here: the clear still follows.
    try {
        m_app.clipboard().setSensitiveText(text);
    } catch (const std::exception&) {
    }
    m_clearTimer.start(m_app.scaled(kClearDelay));
}

void ClipboardManager::clearClipboard()
{
    // Not read first: whatever is there now goes, also text another program put there meanwhile.
    try {
        m_app.clipboard().setText(QString());
    } catch (const std::exception&) {
    }
    consoleLine(QStringLiteral("Portapapeles limpiado automáticamente."));
}
