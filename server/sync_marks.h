#pragma once

#include <QString>

#include <optional>

class DbConnection;

// The points of an account's sequence that a device's last_sync_timestamp stands for. Each reply
// gives the device a text for the point it leaves the device at; the server keeps the device's
// latest few. A text it does not know stands for nothing, and the device then gets everything.
class SyncMarks
{
public:
    // Marks a device keeps; an older text counts as unknown (a full answer).
    static constexpr int kKept = 16;

    struct Mark
    {
        qint64 seq = 0;     // the last number of the account's sequence the device has
        qint64 clockUs = 0; // the request time of the exchange that issued the mark
    };

    // Whether `since` can stand for a mark. The epoch (or nothing) is what a device sends when it
    // has never synchronised, or has lost what it had: it stands for nothing, whatever was issued
    // before.
    static bool namesMark(const QString& since);
    // The mark `since` stands for with this device, if any.
    static std::optional<Mark> find(DbConnection& db, const QString& deviceId, const QString& since);
    // Issues and stores the mark for `timeUs` (SyncTimeRule); gives its text.
    static QString issue(DbConnection& db, const QString& deviceId, qint64 timeUs, const Mark& mark, qint64 nowUs);
};
