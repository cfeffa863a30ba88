#pragma once

#include <QString>

#include <memory>
#include <optional>

class DbConnection;
struct DbWrite;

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

    // A mark stored with the commit of the synchronisation that issues it, at the text of its own
    // time, which is nearly always free (on PostgreSQL the statement travels with the COMMIT).
    struct Issued
    {
        QString deviceId;
        qint64 timeUs = 0;
        Mark mark;
        qint64 nowUs = 0;
        QString text;
        std::shared_ptr<const DbWrite> written; // none for a time that names no mark
    };
    static Issued issueWithCommit(DbConnection& db, const QString& deviceId, qint64 timeUs, const Mark& mark,
                                  qint64 nowUs);
    // After that commit: the text that stands for the mark. When the time's own text stood for
    // another of the device's marks, one is issued at a free text in a transaction of its own; the
    // records committed stand either way, and the reply, which goes out only now, names a mark
    // that is stored.
    static QString settle(DbConnection& db, const Issued& issued);
};
