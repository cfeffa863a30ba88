#include "sync_time_rule.h"

#include "protocol/timestamps.h"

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
        consider(inputs.requestTimeUs);
    }
    if (next <= 0)
        return 0;
    // Never the epoch once the device is known: that would ask it for everything again.
    return std::max<qint64>(std::min(next, inputs.requestTimeUs) - inputs.clockMarginUs, 1);
}

QString SyncTimeRule::format(qint64 microsecondsSinceEpoch)
{
    // The shared form writes the microseconds only when there are some: always write them.
    QString text = formatUtcTimestamp(microsecondsSinceEpoch);
    if (text.size() - text.lastIndexOf(u'.') == 5) // ".250Z"
        text.insert(text.size() - 1, u"000"_s);
    return text;
}
