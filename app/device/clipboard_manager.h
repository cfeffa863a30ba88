#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

class AppContext;

// Puts a value on the system clipboard and empties the clipboard again 50 seconds after the most
// recent copy, so a copied password does not linger. The value is marked so clipboard managers and
// the system's clipboard history leave it out. The shell makes one for the whole process.
class ClipboardManager : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kClearDelay{50};

    explicit ClipboardManager(AppContext& app, QObject* parent = nullptr);

    void copy(const QString& text);
    bool isClearPending() const { return m_clearTimer.isActive(); }

private:
    void clearClipboard();

    AppContext& m_app;
    // One timer, restarted by every copy: only the latest copy is followed by a clear.
    QTimer m_clearTimer;
};
