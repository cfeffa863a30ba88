#include "sync_time_rule.h"

#include <QDateTime>

#include <algorithm>

using namespace Qt::StringLiterals;

qint64 SyncTimeRule::next(const Inputs& inputs)
{
    qint64 next = 0;
    const auto consider = [&next](const std::optional<qint64>& candidate) {
        if (candidate)
            next = std::max(next, *candidate);
    };
    if (inputs.markClockUs) {
        consider(inputs.sinceUs);
        consider(inputs.markClockUs);
        consider(inputs.latestOwnUs);
    } else if (inputs.sentEverything) {
        consider(inputs.latestOwnUs);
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
