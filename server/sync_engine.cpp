#include "sync_engine.h"

#include "account_store.h"
#include "db_connection.h"
#include "request_refused.h"
#include "sync/change_record_keys.h"
#include "sync_time_rule.h"
#include "utils/errors.h"
#include "utils/ordered_json.h"
#include "utils/timestamps.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QVariant>

#include <algorithm>

using namespace Qt::StringLiterals;
namespace Keys = ChangeRecordKeys;

namespace {

using RecordKey = std::pair<int, QString>;

constexpr qint64 kLastSeenResolutionUs = 60'000'000;

struct Kept
{
    qint64 updatedUs = 0;
    QString origin;
};

struct Mark
{
    qint64 seq = 0;
    qint64 clockUs = 0;
};

QJsonArray listAt(const QJsonObject& payload, const char* key)
{
    const QJsonValue value = payload.value(QLatin1StringView(key));
    if (value.isUndefined() || value.isNull())
        return {};
    if (!value.isArray())
        throw RequestRefused::invalid(u"\"%1\" is not a list"_s.arg(QLatin1StringView(key)));
    return value.toArray();
}

// The kept versions of the records a request names, looked up a batch at a time.
QHash<RecordKey, Kept> keptVersions(DbConnection& db, qint64 accountId, const std::vector<ChangeRecord>& changes)
{
    QHash<RecordKey, Kept> kept;
    for (const ChangeRecord::Kind kind : {ChangeRecord::Kind::Entry, ChangeRecord::Kind::Category}) {
        QStringList uuids;
        for (const ChangeRecord& change : changes) {
            if (change.kind == kind)
                uuids.append(change.uuid);
        }
        qsizetype next = 0;
        while (next < uuids.size()) {
            const qsizetype remaining = uuids.size() - next;
            const qsizetype batch = remaining <= 1 ? 1 : remaining <= 8 ? 8 : 64;
            QStringList marks;
            QVariantList values{accountId, int(kind)};
            for (qsizetype i = 0; i < batch; ++i) {
                marks.append(u"?"_s);
                values.append(uuids.at(std::min(next + i, uuids.size() - 1)));
            }
            QSqlQuery& query = db.run(u"SELECT uuid, updated_us, origin_device FROM records "
                                      "WHERE account_id = ? AND kind = ? AND uuid IN (%1)"_s.arg(marks.join(u',')),
                                      values);
            while (query.next())
                kept.insert({int(kind), query.value(0).toString()},
                            {query.value(1).toLongLong(), query.value(2).toString()});
            next += batch;
        }
    }
    return kept;
}

void keepVersion(DbConnection& db, qint64 accountId, const ChangeRecord& change, qint64 seq, const QString& origin)
{
    db.run(
        u"INSERT INTO records (account_id, kind, uuid, seq, updated_us, origin_device, payload) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (account_id, kind, uuid) DO UPDATE SET seq = excluded.seq, updated_us = excluded.updated_us, "
        "origin_device = excluded.origin_device, payload = excluded.payload"_s,
        {accountId, int(change.kind), change.uuid, seq, change.updatedUs, origin, QString::fromUtf8(change.payload)});
}

// The account's sequence, read under the account's lock (SQLite's write transaction holds the
// whole file; PostgreSQL locks the row), and the mark that `since` stands for, if any.
std::pair<qint64, std::optional<Mark>> lockSequence(DbConnection& db, qint64 accountId, const QString& deviceId,
                                                    const QString& since)
{
    const QString lock = db.dialect() == DbConnection::Dialect::Postgres ? u" FOR UPDATE OF a"_s : QString();
    QSqlQuery& query = db.run(u"SELECT a.last_seq, m.seq, m.clock_us FROM accounts a "
                              "LEFT JOIN sync_marks m ON m.device_id = ? AND m.mark = ? WHERE a.id = ?%1"_s.arg(lock),
                              {deviceId, since, accountId});
    if (!query.next())
        throw AppError(u"the account disappeared during the request"_s);
    std::optional<Mark> mark;
    if (!query.value(1).isNull())
        mark = Mark{query.value(1).toLongLong(), query.value(2).toLongLong()};
    return {query.value(0).toLongLong(), mark};
}

// One text may be issued twice (a device that sends nothing new); whichever reply the device
// kept, the smaller sequence and clock are true of it.
void saveMark(DbConnection& db, const QString& deviceId, const QString& text, const Mark& mark, qint64 nowUs)
{
    db.run(u"INSERT INTO sync_marks (device_id, mark, seq, clock_us, created_us) VALUES (?, ?, ?, ?, ?) "
           "ON CONFLICT (device_id, mark) DO UPDATE SET "
           "seq = CASE WHEN excluded.seq < sync_marks.seq THEN excluded.seq ELSE sync_marks.seq END, "
           "clock_us = CASE WHEN excluded.clock_us < sync_marks.clock_us THEN excluded.clock_us "
           "ELSE sync_marks.clock_us END, "
           "created_us = excluded.created_us"_s,
           {deviceId, text, mark.seq, mark.clockUs, nowUs});
    // Pruning now and then keeps a device's marks near the number kept, at a fraction of the cost.
    if (QRandomGenerator::global()->bounded(8) == 0)
        db.run(u"DELETE FROM sync_marks WHERE device_id = ? AND created_us < "
               "(SELECT created_us FROM sync_marks WHERE device_id = ? ORDER BY created_us DESC LIMIT 1 OFFSET ?)"_s,
               {deviceId, deviceId, SyncEngine::kKeptMarks - 1});
}

void appendRecord(QByteArray& list, const QString& payload)
{
    if (!list.isEmpty())
        list += ',';
    list += payload.toUtf8();
}

} // namespace

SyncEngine::Request SyncEngine::parse(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw RequestRefused::invalid(u"The body is not a JSON object"_s);
    const QJsonObject payload = document.object();

    Request request;
    const QJsonValue since = payload.value(QLatin1StringView(Keys::kLastSyncTimestamp));
    if (since.isString())
        request.since = since.toString();
    else if (!since.isUndefined() && !since.isNull())
        throw RequestRefused::invalid(u"\"last_sync_timestamp\" is not a text"_s);

    const QJsonArray entries = listAt(payload, Keys::kPasswordChanges);
    const QJsonArray categories = listAt(payload, Keys::kCategoryChanges);
    request.changes.reserve(std::size_t(entries.size() + categories.size()));
    for (qsizetype i = 0; i < categories.size(); ++i)
        request.changes.push_back(ChangeRecordCodec::readCategory(categories.at(i), i));
    for (qsizetype i = 0; i < entries.size(); ++i)
        request.changes.push_back(ChangeRecordCodec::readEntry(entries.at(i), i));
    return request;
}

SyncEngine::Outcome SyncEngine::run(DbConnection& db, const RequestGuard::Caller& caller, const Request& request,
                                    qint64 nowUs)
{
    const Account& account = caller.account;
    const QString& deviceId = caller.deviceId;
    const auto [storedSeq, mark] = lockSequence(db, account.id, deviceId, request.since);

    Outcome outcome;
    qint64 lastSeq = storedSeq;
    QHash<RecordKey, Kept> kept = keptVersions(db, account.id, request.changes);
    QSet<RecordKey> held;   // versions the device has now, whatever their number
    QSet<RecordKey> behind; // records where the device holds an older version than the kept one
    std::optional<qint64> latestOwn;
    const auto own = [&](qint64 updatedUs) { latestOwn = std::max(latestOwn.value_or(updatedUs), updatedUs); };

    for (const ChangeRecord& change : request.changes) {
        const RecordKey key{int(change.kind), change.uuid};
        const auto found = kept.constFind(key);
        if (found == kept.constEnd() || change.updatedUs > found->updatedUs) {
            keepVersion(db, account.id, change, ++lastSeq, deviceId);
            kept.insert(key, {change.updatedUs, deviceId});
            held.insert(key);
            behind.remove(key);
            own(change.updatedUs);
            ++outcome.accepted;
        } else if (change.updatedUs == found->updatedUs) {
            // The device holds this version already: its own change sent again, or one it received
            // and now echoes (whose time comes from another device's clock and must not count).
            held.insert(key);
            if (found->origin == deviceId)
                own(change.updatedUs);
        } else {
            behind.insert(key);
        }
    }
    if (lastSeq != storedSeq)
        AccountStore::setLastSeq(db, account.id, lastSeq);

    QByteArray entries;
    QByteArray categories;
    const auto append = [&](int kind, const QString& payload) {
        appendRecord(kind == int(ChangeRecord::Kind::Entry) ? entries : categories, payload);
        ++outcome.returned;
    };
    QSqlQuery& missing = db.run(u"SELECT kind, uuid, origin_device, payload FROM records "
                                "WHERE account_id = ? AND seq > ? ORDER BY seq"_s,
                                {account.id, mark ? mark->seq : qint64(0)});
    while (missing.next()) {
        const RecordKey key{missing.value(0).toInt(), missing.value(1).toString()};
        if (held.contains(key))
            continue;
        // Versions this device wrote are in its vault, unless it has lost its vault since: then
        // it comes without a known mark and gets everything.
        if (mark && missing.value(2).toString() == deviceId && !behind.contains(key))
            continue;
        behind.remove(key);
        append(key.first, missing.value(3).toString());
    }
    for (const RecordKey& key : std::as_const(behind)) {
        QSqlQuery& query = db.run(u"SELECT payload FROM records WHERE account_id = ? AND kind = ? AND uuid = ?"_s,
                                  {account.id, key.first, key.second});
        if (query.next())
            append(key.first, query.value(0).toString());
    }

    SyncTimeRule::Inputs inputs;
    inputs.sinceUs = parseIsoTimestampMicros(request.since);
    inputs.sentEverything = request.since.isEmpty() || (inputs.sinceUs && *inputs.sinceUs <= 0);
    if (mark)
        inputs.markClockUs = mark->clockUs;
    inputs.latestOwnUs = latestOwn;
    inputs.requestTimeUs = caller.requestTimeUs;
    const QString next = SyncTimeRule::format(SyncTimeRule::next(inputs));
    saveMark(db, deviceId, next, {lastSeq, caller.requestTimeUs}, nowUs);
    // The administrator's listing needs the day, not the microsecond: one write a minute will do.
    if (!caller.device || nowUs - caller.device->lastSeenUs > kLastSeenResolutionUs)
        AccountStore::touchDevice(db, deviceId, nowUs);

    QByteArray body;
    body.reserve(entries.size() + categories.size() + 128);
    body += "{\"";
    body += Keys::kNewSyncTimestamp;
    body += "\":" + OrderedJson(next).toCompactJson() + ",\"";
    body += Keys::kPasswordChanges;
    body += "\":[" + entries + "],\"";
    body += Keys::kCategoryChanges;
    body += "\":[" + categories + "]}";
    outcome.body = std::move(body);
    return outcome;
}
