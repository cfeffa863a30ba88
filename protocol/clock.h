#pragma once

#include <QDateTime>

// Current time, replaceable in tests.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime nowUtc() const = 0; // millisecond precision of QDateTime
    virtual qint64 nowMicrosecondsSinceEpoch() const = 0;
};

class SystemClock final : public Clock
{
public:
    QDateTime nowUtc() const override;
    qint64 nowMicrosecondsSinceEpoch() const override;
};

// The process-wide clock: the system clock unless a test put another in place.
Clock& systemClock();
