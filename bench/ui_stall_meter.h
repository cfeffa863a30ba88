#pragma once

// The longest the interface thread goes unanswered while some work runs: a 1 ms timer notes every
// gap between its ticks. On a busy machine a gap is mostly the thread waiting for a core; the
// thread's own working time in the longest gap tells the two apart.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <time.h>

// Processor time the calling thread has used so far, in milliseconds.
inline double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

class UiStallMeter
{
public:
    UiStallMeter()
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            const double gap = double(m_sinceTick.nsecsElapsed()) / 1e6;
            const double cpu = threadCpuMs();
            if (gap > m_longestMs) {
                m_longestMs = gap;
                m_ownWorkMs = cpu - m_cpuAtTick;
            }
            m_cpuAtTick = cpu;
            m_sinceTick.restart();
        });
    }

    void start()
    {
        m_cpuAtTick = threadCpuMs();
        m_sinceTick.start();
        m_ticker.start();
    }
    void stop() { m_ticker.stop(); }

    double longestMs() const { return m_longestMs; }
    double ownWorkMs() const { return m_ownWorkMs; }
    // For connections that should end with the measurement.
    QObject* context() { return &m_ticker; }

private:
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    double m_cpuAtTick = 0;
    double m_longestMs = 0;
    double m_ownWorkMs = 0;
};
