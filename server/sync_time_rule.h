#pragma once

#include <QString>

#include <optional>

// How the server picks the "new_sync_timestamp" it gives a device.
//
// A device sends, at its next run, every row whose updated_at text is greater than that time;
// its rows carry its own clock, which may run minutes ahead of or behind the server's and the
// other devices'. So the time must never be later than a change the device makes after it read
// the rows it is sending now. The server's clock, and the times of other devices' records, say
// nothing about that. What does:
// - the times of records this device wrote itself and sent (stamped before it read them);
// - the time it sends with (`since`), when it is one this rule gave it;
// - the request time of the exchange that gave it that `since` (the device signed that request
//   before it received the reply, so before it read its rows for this one).
// The rule takes the latest of these and never goes beyond the device's clock at this request.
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
    };

    static qint64 next(const Inputs& inputs);
    // 2024-05-01T08:30:00.250000Z
    static QString format(qint64 microsecondsSinceEpoch);
};
