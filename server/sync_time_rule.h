#pragma once

#include <QString>

#include <optional>

// How the server picks the "new_sync_timestamp" it gives a device.
//
// This program's devices list their changes by a counter of their own and use the time only to
// name the mark the server keeps for them (SyncEngine). A device that follows the plain protocol
// sends, at its next run, every row whose updated_at text is greater than that time; its rows
// carry its own clock, which may run minutes ahead of or behind the server's and the other
// devices', and may be set back between runs. So the time must never be later than a change the
// device makes after it read the rows it is sending now. The server's clock, and the times of
// other devices' records, say nothing about that. What does:
// - the times of records this device wrote itself and sent (stamped before it read them);
// - the time it sends with (`since`), when it is one this rule gave it;
// - the request time of the exchange that gave it that `since` (the device signed that request
//   before it received the reply, so before it read its rows for this one);
// - this request's time, when the device sent all its rows.
// The rule takes the latest of these, never goes beyond the device's clock at this request, and
// then steps back by the margin: twice the window in which the server accepts a request's time.
// A device whose requests are accepted has a clock within the window of the server's at each of
// them, so one set back between two runs stamps its later changes no earlier than the margin
// before the time given; records sent again because of the margin are harmless.
// When the server does not know the device's `since` (its own records were lost, restored from a
// backup, or the text comes from elsewhere) and the device did not send all its rows, it answers
// the epoch: the device then sends everything once, and nothing it changed is missing here.
// The time is written with six fractional digits: a device's own three-digit time then compares
// greater than the six-digit form of the same instant, so text order never hides a change.
class SyncTimeRule
{
public:
    struct Inputs
    {
        std::optional<qint64> sinceUs;     // the device's last_sync_timestamp, when it is a time
        bool sentEverything = false;       // `since` was empty or the epoch: every row came along
        std::optional<qint64> markClockUs; // request time of the exchange that issued `since`,
                                           // when the server knows it
        std::optional<qint64> latestOwnUs; // latest updated_at among the device's own records
        qint64 requestTimeUs = 0;          // this request's X-Request-Timestamp
        qint64 clockMarginUs = 0;          // twice the accepted distance from the server's clock
    };

    static qint64 next(const Inputs& inputs);
    // 2024-05-01T08:30:00.250000Z
    static QString format(qint64 microsecondsSinceEpoch);
};
