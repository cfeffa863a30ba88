#include "sync_marks.h"

#include "db_connection.h"
#include "protocol/errors.h"
#include "protocol/timestamps.h"
#include "sync_time_rule.h"

#include <QRandomGenerator>
#include <QVariant>

using namespace Qt::StringLiterals;

namespace {

// The text for a mark at `timeUs`, never one this device holds for another sequence number: pages
// issued within one microsecond would otherwise share a text and the device would be sent the same
// page again and again. Stepping back is safe, as an earlier time only makes a device that lists
// its changes by time send more of them.
QString markText(DbConnection& db, const QString& deviceId, qint64 timeUs, qint64 seq)
{
    qint64 candidate = timeUs;
    DbRows& used = db.run(u"SELECT mark, seq FROM sync_marks WHERE device_id = ? AND mark <= ? "
                          "ORDER BY mark DESC LIMIT 64"_s,
                          {deviceId, SyncTimeRule::format(candidate)});
    while (used.next()) {
        const QString text = used.value(0).toString();
        const QString wanted = SyncTimeRule::format(candidate);
        if (text < wanted)
            break;
        if (text == wanted) {
            if (used.value(1).toLongLong() == seq)
                break;
            --candidate;
        }
    }
    used.finish();
    return SyncTimeRule::format(candidate);
}

// Stores the mark unless its text stands for another sequence number of this device already
// (then it writes no row). One text may be issued twice for one number (a device that sends
// nothing new); whichever reply the device kept, the smaller clock is true of it.
enum class When { Now, WithCommit };

std::shared_ptr<const DbWrite> storeMark(DbConnection& db, When when, const QString& deviceId, const QString& text,
                                         const SyncMarks::Mark& mark, qint64 nowUs)
{
    const auto run = [&db, when](const QString& sql, const QVariantList& values) {
        return when == When::WithCommit ? db.runLater(sql, values)
                                        : std::make_shared<const DbWrite>(DbWrite{true, db.write(sql, values)});
    };
    auto stored = run(u"INSERT INTO sync_marks (device_id, mark, seq, clock_us, created_us) VALUES (?, ?, ?, ?, ?) "
                      "ON CONFLICT (device_id, mark) DO UPDATE SET "
                      "clock_us = CASE WHEN excluded.clock_us < sync_marks.clock_us THEN excluded.clock_us "
                      "ELSE sync_marks.clock_us END, "
                      "created_us = excluded.created_us "
                      "WHERE sync_marks.seq = excluded.seq"_s,
                      {deviceId, text, mark.seq, mark.clockUs, nowUs});
    // Pruning now and then keeps a device's marks near the number kept, at a fraction of the cost.
    if (QRandomGenerator::global()->bounded(8) == 0)
        run(u"DELETE FROM sync_marks WHERE device_id = ? AND created_us < "
            "(SELECT created_us FROM sync_marks WHERE device_id = ? ORDER BY created_us DESC LIMIT 1 OFFSET ?)"_s,
            {deviceId, deviceId, SyncMarks::kKept - 1});
    return stored;
}

bool stored(const std::shared_ptr<const DbWrite>& written)
{
    return written && written->done && written->rowsAffected == 1;
}

} // namespace

bool SyncMarks::namesMark(const QString& since)
{
    const std::optional<qint64> micros = parseIsoTimestampMicros(since);
    return micros && *micros > 0;
}

std::optional<SyncMarks::Mark> SyncMarks::find(DbConnection& db, const QString& deviceId, const QString& since)
{
    if (!namesMark(since))
        return std::nullopt;
    DbRows& query =
        db.run(u"SELECT seq, clock_us FROM sync_marks WHERE device_id = ? AND mark = ?"_s, {deviceId, since});
    std::optional<Mark> mark;
    if (query.next())
        mark = Mark{query.value(0).toLongLong(), query.value(1).toLongLong()};
    query.finish();
    return mark;
}

// The text of the time itself is nearly always free; when it is not, a search finds the nearest
// free one.
QString SyncMarks::issue(DbConnection& db, const QString& deviceId, qint64 timeUs, const Mark& mark, qint64 nowUs)
{
    QString text = SyncTimeRule::format(timeUs);
    if (stored(storeMark(db, When::Now, deviceId, text, mark, nowUs)))
        return text;
    text = markText(db, deviceId, timeUs, mark.seq);
    if (!stored(storeMark(db, When::Now, deviceId, text, mark, nowUs)))
        throw AppError(u"no free text for a synchronisation mark"_s);
    return text;
}

SyncMarks::Issued SyncMarks::issueWithCommit(DbConnection& db, const QString& deviceId, qint64 timeUs, const Mark& mark,
                                             qint64 nowUs)
{
    Issued issued{deviceId, timeUs, mark, nowUs, SyncTimeRule::format(timeUs), {}};
    issued.written = storeMark(db, When::WithCommit, deviceId, issued.text, mark, nowUs);
    return issued;
}

QString SyncMarks::settle(DbConnection& db, const Issued& issued)
{
    // A time that names no mark (the epoch) has nothing stored for it.
    if (!issued.written || stored(issued.written))
        return issued.text;
    return db.inTransaction(DbConnection::TransactionKind::Write,
                            [&] { return issue(db, issued.deviceId, issued.timeUs, issued.mark, issued.nowUs); });
}
