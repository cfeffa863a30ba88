#include "sync_engine.h"

#include "account_store.h"
#include "db_connection.h"
#include "payload_fields.h"
#include "protocol/change_order.h"
#include "protocol/change_record_keys.h"
#include "protocol/errors.h"
#include "protocol/ordered_json.h"
#include "protocol/timestamps.h"
#include "request_refused.h"
#include "sync_marks.h"
#include "sync_time_rule.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QVariant>

#include <algorithm>

using namespace Qt::StringLiterals;
namespace Keys = ChangeRecordKeys;

namespace {

using RecordKey = std::pair<int, QString>;

constexpr qint64 kLastSeenResolutionUs = 60'000'000;
// The protocol that brought entries their one-time code secret ("totp").
constexpr int kFirstProtocolWithTotp = 2;

struct Kept
{
    qint64 updatedUs = 0;
    QString origin;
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

// Statements over many rows take one of a few sizes, so that few distinct statements are prepared.
qsizetype chunkSize(qsizetype remaining)
{
    return remaining >= 64 ? 64 : remaining >= 8 ? 8 : 1;
}

// The kept versions of the given records, looked up a batch at a time.
QHash<RecordKey, Kept> keptVersions(DbConnection& db, qint64 accountId, const std::vector<const ChangeRecord*>& changes)
{
    QHash<RecordKey, Kept> kept;
    for (const ChangeRecord::Kind kind : {ChangeRecord::Kind::Entry, ChangeRecord::Kind::Category}) {
        QStringList uuids;
        for (const ChangeRecord* change : changes) {
            if (change->kind == kind)
                uuids.append(change->uuid);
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
            DbRows& query = db.run(u"SELECT uuid, updated_us, origin_device FROM records "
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

// A record's "holds_secret" goes with every version written, so that it is true exactly while the
// kept version holds a secret.
const QString kKeepColumns =
    u"INSERT INTO records (account_id, kind, uuid, seq, updated_us, origin_device, payload, holds_secret) "
    "VALUES %1 ON CONFLICT (account_id, kind, uuid) DO UPDATE SET seq = excluded.seq, "
    "updated_us = excluded.updated_us, origin_device = excluded.origin_device, "
    "payload = excluded.payload, holds_secret = excluded.holds_secret"_s;
const QString kKeepRow = u"(?, ?, ?, ?, ?, ?, ?, ?)"_s;

void keepVersion(DbConnection& db, qint64 accountId, const ChangeRecord& change, qint64 seq, const QString& origin)
{
    db.run(kKeepColumns.arg(kKeepRow), {accountId, int(change.kind), change.uuid, seq, change.updatedUs, origin,
                                        QString::fromUtf8(change.payload), change.holdsSecret});
}

// Keeps each of `changes` (no record twice) that is later than the kept version of its record, or
// whose record has none, numbered from `firstSeq` on in order; gives the records kept. The rest
// (kept versions as late or later) are left for the caller to compare. Numbers of versions not kept
// stay unused, which changes nothing: they only order the versions.
QSet<RecordKey> keepLaterVersions(DbConnection& db, qint64 accountId, const std::vector<const ChangeRecord*>& changes,
                                  qint64 firstSeq, const QString& origin)
{
    QSet<RecordKey> keptNow;
    qsizetype next = 0;
    while (next < qsizetype(changes.size())) {
        const qsizetype size = chunkSize(qsizetype(changes.size()) - next);
        QStringList rows;
        QVariantList values;
        values.reserve(size * 8);
        for (qsizetype i = next; i < next + size; ++i) {
            const ChangeRecord& change = *changes[std::size_t(i)];
            rows.append(kKeepRow);
            values << accountId << int(change.kind) << change.uuid << firstSeq + i << change.updatedUs << origin
                   << QString::fromUtf8(change.payload) << change.holdsSecret;
        }
        DbRows& query = db.run(kKeepColumns.arg(rows.join(u", "_s)) +
                                   u" WHERE excluded.updated_us > records.updated_us RETURNING kind, uuid"_s,
                               values);
        while (query.next())
            keptNow.insert({query.value(0).toInt(), query.value(1).toString()});
        query.finish();
        next += size;
    }
    return keptNow;
}

// What the account's locked row says at the start of a synchronisation.
struct Locked
{
    qint64 before = 0;     // the last number of the sequence before the ones reserved
    qint64 generation = 1; // the account's key generation
    std::optional<SyncMarks::Mark> mark;
};

// Takes the account's lock (SQLite's write transaction holds the whole file; PostgreSQL locks the
// row) and `reserved` numbers of its sequence; gives the last number before them, the account's
// key generation and the mark that `since` stands for, if any. A request that brings no changes
// only reads the sequence, so that it writes nothing. Each statement is a round trip, so on
// PostgreSQL the signature is claimed by the same statement.
Locked lockSequence(DbConnection& db, qint64 accountId, const QString& deviceId, const QString& since, qint64 reserved,
                    const RequestGuard::Claim& claim)
{
    const bool postgres = db.dialect() == DbConnection::Dialect::Postgres;
    if (!postgres)
        RequestGuard::claimSignature(db, claim);
    QString columns = u"key_generation, (SELECT seq FROM sync_marks WHERE device_id = ? AND mark = ?), "
                      "(SELECT clock_us FROM sync_marks WHERE device_id = ? AND mark = ?)"_s;
    QString with;
    QVariantList values;
    if (postgres) {
        with = u"WITH claimed AS (INSERT INTO used_signatures (signature, expires_us) VALUES (?, ?) "
               "ON CONFLICT (signature) DO NOTHING RETURNING 1) "_s;
        values << claim.signature << claim.expiresUs;
        columns += u", (SELECT COUNT(*) FROM claimed)"_s;
    }
    const QString sql =
        reserved > 0
            ? u"%1UPDATE accounts SET last_seq = last_seq + ? WHERE id = ? RETURNING last_seq - ?, %2"_s.arg(with,
                                                                                                             columns)
            : u"%1SELECT last_seq, %2 FROM accounts WHERE id = ?%3"_s.arg(with, columns,
                                                                          postgres ? u" FOR UPDATE"_s : QString());
    if (reserved > 0)
        values << reserved << accountId << reserved << deviceId << since << deviceId << since;
    else
        values << deviceId << since << deviceId << since << accountId;
    DbRows& query = db.run(sql, values);
    if (!query.next())
        throw AppError(u"the account disappeared during the request"_s);
    if (postgres && query.value(4).toLongLong() != 1)
        throw RequestGuard::replayRefused();
    Locked locked;
    locked.before = query.value(0).toLongLong();
    locked.generation = query.value(1).toLongLong();
    if (!query.value(2).isNull() && SyncMarks::namesMark(since))
        locked.mark = SyncMarks::Mark{query.value(2).toLongLong(), query.value(3).toLongLong()};
    query.finish();
    return locked;
}

void appendRecord(QByteArray& list, const QString& payload)
{
    if (!list.isEmpty())
        list += ',';
    list += payload.toUtf8();
}

ChangeOrder::Kind orderKind(ChangeRecord::Kind kind)
{
    return kind == ChangeRecord::Kind::Entry ? ChangeOrder::Kind::Entry : ChangeOrder::Kind::Category;
}

QString tieText(ChangeRecord::Kind kind, const QByteArray& payload)
{
    return ChangeOrder::tieText(orderKind(kind), QJsonDocument::fromJson(payload).object());
}

QByteArray keptPayload(DbConnection& db, qint64 accountId, const RecordKey& key)
{
    DbRows& query = db.run(u"SELECT payload FROM records WHERE account_id = ? AND kind = ? AND uuid = ?"_s,
                           {accountId, key.first, key.second});
    QByteArray payload = query.next() ? query.value(0).toString().toUtf8() : QByteArray();
    query.finish();
    return payload;
}

// A page that ends before the last version leaves later categories for later pages; the ones its
// entries name come along now (and again in their own page, which changes nothing on a device).
template <typename Append>
void appendNamedCategories(DbConnection& db, qint64 accountId, qint64 afterSeq, const QSet<RecordKey>& held,
                           const QByteArray& entries, const QSet<RecordKey>& sent, Append append)
{
    QHash<QString, QString> later;
    {
        DbRows& query = db.run(u"SELECT uuid, payload FROM records WHERE account_id = ? AND kind = ? AND seq > ?"_s,
                               {accountId, int(ChangeRecord::Kind::Category), afterSeq});
        while (query.next())
            later.insert(query.value(0).toString(), query.value(1).toString());
        query.finish();
    }
    if (later.isEmpty())
        return;
    const QJsonArray page = QJsonDocument::fromJson("[" + entries + "]").array();
    for (const QJsonValue& entry : page) {
        const QString uuid = entry.toObject().value(QLatin1StringView(Keys::kCategoryUuid)).toString();
        const RecordKey key{int(ChangeRecord::Kind::Category), uuid};
        const auto found = later.constFind(uuid);
        if (found == later.constEnd() || held.contains(key) || sent.contains(key))
            continue;
        append(key, *found);
    }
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

    // Devices written before master keys could change send none: their vault is on its first key.
    const QJsonValue generation = payload.value(QLatin1StringView(Keys::kKeyGeneration));
    if (!generation.isUndefined() && !generation.isNull())
        request.keyGeneration = PayloadFields::wholeNumber(payload, Keys::kKeyGeneration, 1);

    const QJsonValue pageSize = payload.value(QLatin1StringView(Keys::kPageSize));
    if (!pageSize.isUndefined() && !pageSize.isNull()) {
        const double asked = pageSize.toDouble(-1);
        if (!pageSize.isDouble() || asked < 1 || asked != double(qint64(asked)))
            throw RequestRefused::invalid(u"\"page_size\" is not a positive whole number"_s);
        request.pageSize = int(std::min<double>(asked, kMaxPageSize));
    }

    request.protocolVersion = PayloadFields::protocolVersion(payload);
    request.changes = readChanges(payload);
    return request;
}

std::vector<ChangeRecord> SyncEngine::readChanges(const QJsonObject& payload)
{
    const QJsonArray entries = listAt(payload, Keys::kPasswordChanges);
    const QJsonArray categories = listAt(payload, Keys::kCategoryChanges);
    std::vector<ChangeRecord> changes;
    changes.reserve(std::size_t(entries.size() + categories.size()));
    for (qsizetype i = 0; i < categories.size(); ++i)
        changes.push_back(ChangeRecordCodec::readCategory(categories.at(i), i));
    for (qsizetype i = 0; i < entries.size(); ++i)
        changes.push_back(ChangeRecordCodec::readEntry(entries.at(i), i));
    return changes;
}

SyncEngine::Outcome SyncEngine::run(DbConnection& db, const RequestGuard::Caller& caller,
                                    const RequestGuard::Claim& claim, const Request& request, qint64 nowUs,
                                    qint64 clockMarginUs)
{
    const Account& account = caller.account;
    const QString& deviceId = caller.deviceId;
    // Every change takes a number of its own, used if its version is kept.
    const Locked locked = lockSequence(db, account.id, deviceId, request.since, qint64(request.changes.size()), claim);
    // Read under the lock, so that a move to a new key commits wholly before or after this request.
    // A refusal undoes everything, the numbers reserved and the signature's claim included.
    if (request.keyGeneration < locked.generation)
        throw RequestRefused::keyGenerationChanged();
    if (request.keyGeneration > locked.generation)
        throw RequestRefused::invalid(u"\"key_generation\" is later than the account's"_s);
    refuseOutdatedProtocol(db, account.id, request.protocolVersion);
    const bool knowsTotp = request.protocolVersion >= kFirstProtocolWithTotp;
    const qint64 storedSeq = locked.before;
    const std::optional<SyncMarks::Mark>& mark = locked.mark;

    // The versions numbered after the mark, read before this request's versions are written:
    // the records the device sends are left out of the reply whichever version is read, and each
    // has one row, so the page needs at most one row more per change. On PostgreSQL the read
    // travels with the first write.
    const std::shared_ptr<DbRows> missing = db.runAhead(
        u"SELECT seq, kind, uuid, payload FROM records "
        "WHERE account_id = ? AND seq > ? ORDER BY seq LIMIT ?"_s,
        {account.id, mark ? mark->seq : qint64(0), qint64(request.pageSize) + qint64(request.changes.size()) + 1});

    Outcome outcome;
    qint64 lastSeq = storedSeq;
    QSet<RecordKey> held;   // versions the device has now, whatever their number
    QSet<RecordKey> behind; // records where the device holds a version that loses to the kept one
    std::optional<qint64> latestOwn;
    const auto own = [&](qint64 updatedUs) { latestOwn = std::max(latestOwn.value_or(updatedUs), updatedUs); };
    const auto accept = [&](const RecordKey& key, const ChangeRecord& change) {
        held.insert(key);
        behind.remove(key);
        own(change.updatedUs);
        ++outcome.accepted;
    };

    // Changes go in batches in which no record comes twice. A later version is kept by one
    // statement per batch; the few that meet a version as late or later are compared here.
    std::vector<const ChangeRecord*> batch;
    QSet<RecordKey> inBatch;
    const auto merge = [&] {
        if (batch.empty())
            return;
        const qint64 firstSeq = lastSeq + 1;
        const QSet<RecordKey> keptNow = keepLaterVersions(db, account.id, batch, firstSeq, deviceId);
        lastSeq += qint64(batch.size());
        std::vector<const ChangeRecord*> compared;
        QHash<const ChangeRecord*, qint64> numbers;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const ChangeRecord* change = batch[i];
            const RecordKey key{int(change->kind), change->uuid};
            if (keptNow.contains(key)) {
                accept(key, *change);
            } else {
                compared.push_back(change);
                numbers.insert(change, firstSeq + qint64(i));
            }
        }
        const QHash<RecordKey, Kept> kept =
            compared.empty() ? QHash<RecordKey, Kept>() : keptVersions(db, account.id, compared);
        for (const ChangeRecord* change : compared) {
            const RecordKey key{int(change->kind), change->uuid};
            const auto found = kept.constFind(key);
            if (found == kept.constEnd())
                throw AppError(u"a record vanished during the request"_s);
            bool wins = false;
            bool same = false;
            if (change->updatedUs == found->updatedUs) {
                const QString incomingTie = tieText(change->kind, change->payload);
                const QString keptTie = tieText(change->kind, keptPayload(db, account.id, key));
                wins = ChangeOrder::replaces(change->updatedUs, incomingTie, found->updatedUs, keptTie);
                same = incomingTie == keptTie;
            }
            if (wins) {
                keepVersion(db, account.id, *change, numbers.value(change), deviceId);
                accept(key, *change);
            } else if (same) {
                // The device holds this version already: its own change sent again, or one it received
                // and now echoes (whose time comes from another device's clock and must not count).
                held.insert(key);
                behind.remove(key);
                if (found->origin == deviceId)
                    own(change->updatedUs);
            } else {
                behind.insert(key);
                held.remove(key);
            }
        }
        batch.clear();
        inBatch.clear();
    };
    for (const ChangeRecord& change : request.changes) {
        const RecordKey key{int(change.kind), change.uuid};
        if (inBatch.contains(key))
            merge();
        batch.push_back(&change);
        inBatch.insert(key);
    }
    merge();

    QByteArray entries;
    QByteArray categories;
    QSet<RecordKey> sent;
    const auto append = [&](const RecordKey& key, const QString& payload) {
        if (key.first != int(ChangeRecord::Kind::Entry))
            appendRecord(categories, payload);
        else if (knowsTotp)
            appendRecord(entries, payload);
        else
            appendRecord(entries, QString::fromUtf8(ChangeRecordCodec::withoutTotp(payload.toUtf8())));
        sent.insert(key);
        ++outcome.returned;
    };
    // Every version numbered after the mark goes back, its own ones too: a device that presents an
    // older mark than the last one it was given has lost its reply or been restored from a copy,
    // and in both cases may lack what it wrote itself since.
    qint64 markSeq = lastSeq;
    {
        db.sendWaiting();
        int onPage = 0;
        while (missing->next()) {
            const RecordKey key{missing->value(1).toInt(), missing->value(2).toString()};
            if (held.contains(key))
                continue;
            if (onPage == request.pageSize) {
                outcome.hasMore = true;
                break;
            }
            markSeq = missing->value(0).toLongLong();
            behind.remove(key);
            append(key, missing->value(3).toString());
            ++onPage;
        }
        missing->finish();
        if (!outcome.hasMore)
            markSeq = lastSeq;
    }
    if (outcome.hasMore)
        appendNamedCategories(db, account.id, markSeq, held, entries, sent, append);
    for (const RecordKey& key : std::as_const(behind)) {
        if (sent.contains(key))
            continue;
        const QByteArray payload = keptPayload(db, account.id, key);
        if (!payload.isEmpty())
            append(key, QString::fromUtf8(payload));
    }

    SyncTimeRule::Inputs inputs;
    inputs.sinceUs = parseIsoTimestampMicros(request.since);
    inputs.sentEverything = request.since.isEmpty() || (inputs.sinceUs && *inputs.sinceUs <= 0);
    if (mark)
        inputs.markClockUs = mark->clockUs;
    inputs.latestOwnUs = latestOwn;
    inputs.requestTimeUs = caller.requestTimeUs;
    inputs.clockMarginUs = clockMarginUs;
    const qint64 nextUs = SyncTimeRule::next(inputs);
    if (nextUs > 0)
        outcome.mark = SyncMarks::issueWithCommit(db, deviceId, nextUs, {markSeq, caller.requestTimeUs}, nowUs);
    else
        outcome.mark.text = SyncTimeRule::format(nextUs);
    // The administrator's listing needs the day, not the microsecond: one write a minute will do.
    if (!caller.device || nowUs - caller.device->lastSeenUs > kLastSeenResolutionUs)
        AccountStore::touchDevice(db, deviceId, nowUs);
    outcome.entries = std::move(entries);
    outcome.categories = std::move(categories);
    return outcome;
}

QByteArray SyncEngine::reply(DbConnection& db, const Outcome& outcome)
{
    const QString next = SyncMarks::settle(db, outcome.mark);
    QByteArray body;
    body.reserve(outcome.entries.size() + outcome.categories.size() + 160);
    body += "{\"";
    body += Keys::kNewSyncTimestamp;
    body += "\":" + OrderedJson(next).toCompactJson() + ",\"";
    body += Keys::kPasswordChanges;
    body += "\":[" + outcome.entries + "],\"";
    body += Keys::kCategoryChanges;
    body += "\":[" + outcome.categories + "],\"";
    body += Keys::kHasMore;
    body += outcome.hasMore ? "\":true}" : "\":false}";
    return body;
}

void SyncEngine::refuseOutdatedProtocol(DbConnection& db, qint64 accountId, int protocolVersion)
{
    if (protocolVersion >= kFirstProtocolWithTotp)
        return;
    // A statement of its own, after the lock: on PostgreSQL a subquery of the locking statement
    // would read the records as they were before the lock was granted. Only the records that hold
    // a secret are in the index this reads.
    DbRows& query = db.run(u"SELECT 1 FROM records WHERE account_id = ? AND holds_secret LIMIT 1"_s, {accountId});
    const bool holds = query.next();
    query.finish();
    if (holds)
        throw RequestRefused::clientOutdated();
}
