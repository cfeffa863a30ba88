#pragma once

// What every benchmark prints, and the clocks it reads.

#include <QByteArray>

#include <cstdio>
#include <ctime>

// One figure as "bench <name> <value> <unit>", flushed at once.
inline void report(const char* name, double value, const char* unit)
{
    std::printf("bench %s %.1f %s\n", name, value, unit);
    std::fflush(stdout);
}

// Processor time of this process (all threads) so far, in milliseconds.
inline double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Wall time is the figure; the process's CPU time (all threads) is printed beside it because the
// wall time of a busy machine says little.
struct Timing
{
    double wallMs = 0;
    double cpuMs = 0;
};

// A timing as two figures: "<name>" (ending in "_ms") its wall time, "<name without _ms>_cpu_ms"
// its processor time.
inline void reportMs(const char* name, const Timing& timing)
{
    report(name, timing.wallMs, "ms");
    const QByteArray cpuName = QByteArray(name).chopped(3) + "_cpu_ms";
    report(cpuName.constData(), timing.cpuMs, "ms");
}
