#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// Turns SIGINT and SIGTERM into a call on the event loop, so that the server stops between
// requests and closes its database cleanly.
class ShutdownSignal : public QObject
{
public:
    explicit ShutdownSignal(std::function<void()> onSignal, QObject* parent = nullptr);
    ~ShutdownSignal() override;

private:
    std::function<void()> m_onSignal;
    QSocketNotifier* m_notifier = nullptr;
};
