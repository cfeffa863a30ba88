/*
 * Sends each diagnostic line to the installed sink, or to stderr as UTF-8 when none is set, with
 * one mutex guarding both.
 */
#include "utils/console.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace {

QMutex s_mutex;

ConsoleSinkScope::Sink& currentSink()
{
    static ConsoleSinkScope::Sink sink;
    return sink;
}

} // namespace

void consoleLine(const QString& line)
{
    QMutexLocker lock(&s_mutex);
    // The sink runs under the lock, so one that calls consoleLine would deadlock.
    if (const auto& sink = currentSink()) {
        sink(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

ConsoleSinkScope::ConsoleSinkScope(Sink sink)
{
    QMutexLocker lock(&s_mutex);
    m_previous = std::exchange(currentSink(), std::move(sink));
}

ConsoleSinkScope::~ConsoleSinkScope()
{
    QMutexLocker lock(&s_mutex);
    currentSink() = std::move(m_previous);
}
