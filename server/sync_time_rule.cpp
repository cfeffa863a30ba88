#include "sync_time_rule.h"

#include <QDateTime>

#include <algorithm>

using namespace Qt::StringLiterals;

qint64 SyncTimeRule::next(const Inputs& inputs)
{
    qint64 next = 0;
    for (const auto& candidate : {inputs.sinceUs, inputs.markClockUs, inputs.latestOwnUs}) {
        if (candidate)
            next = std::max(next, *candidate);
    }
    return std::min(next, inputs.requestTimeUs);
}

QString SyncTimeRule::format(qint64 microsecondsSinceEpoch)
{
    qint64 seconds = microsecondsSinceEpoch / 1000000;
    qint64 micros = microsecondsSinceEpoch % 1000000;
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    const QDateTime time = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    return time.toString(u"yyyy-MM-ddTHH:mm:ss"_s) + u".%1Z"_s.arg(micros, 6, 10, QLatin1Char('0'));
}
