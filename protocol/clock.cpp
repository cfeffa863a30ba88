#include "protocol/clock.h"

#include <chrono>

QDateTime SystemClock::nowUtc() const
{
    return QDateTime::currentDateTimeUtc();
}

qint64 SystemClock::nowMicrosecondsSinceEpoch() const
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

Clock& systemClock()
{
    static SystemClock clock;
    return clock;
}
