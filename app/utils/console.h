#pragma once

#include <QString>

#include <functional>

// Diagnostic lines for failures of background work (the console lines the product names).
// Thread-safe: decryption and database work write from worker threads.
void consoleLine(const QString& line);

// Replaces where console lines go while it lives (tests capture them with this); restores the
// previous sink when destroyed.
class ConsoleSinkScope
{
public:
    using Sink = std::function<void(const QString&)>;
    explicit ConsoleSinkScope(Sink sink);
    ~ConsoleSinkScope();
    ConsoleSinkScope(const ConsoleSinkScope&) = delete;
    ConsoleSinkScope& operator=(const ConsoleSinkScope&) = delete;

private:
    Sink m_previous;
};
