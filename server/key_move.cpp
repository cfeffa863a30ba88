#include "key_move.h"

#include "account_store.h"
#include "db_connection.h"
#include "payload_fields.h"
#include "protocol/change_record_keys.h"
#include "protocol/ordered_json.h"
#include "protocol/timestamps.h"
#include "request_refused.h"
#include "sync_engine.h"
#include "sync_marks.h"
#include "sync_time_rule.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <QVariant>

#include <algorithm>

using namespace Qt::StringLiterals;
namespace Keys = ChangeRecordKeys;

namespace {

constexpr qsizetype kMaxMoveIdLength = 64;

QJsonObject payloadOf(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw RequestRefused::invalid(u"The body is not a JSON object"_s);
    return document.object();
}

// The device names its move: letters, digits and '-', as a UUID is written.
QString moveIdOf(const QJsonObject& payload)
{
    const QJsonValue value = payload.value(QLatin1StringView(Keys::kMoveId));
    const QString id = value.toString();
    const bool wellFormed =
        value.isString() && !id.isEmpty() && id.size() <= kMaxMoveIdLength &&
        std::all_of(id.cbegin(), id.cend(), [](QChar c) {
            return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-';
        });
    if (!wellFormed)
        throw RequestRefused::invalid(u"\"move_id\" needs 1 to 64 letters, digits or '-'"_s);
    return id;
}

// Locks the account and checks that the request is on its key generation and speaks a protocol
// that keeps what the account holds; gives the account.
Account lockOnGeneration(DbConnection& db, const RequestGuard::Caller& caller, const RequestGuard::Claim& claim,
                         qint64 keyGeneration, int protocolVersion)
{
    RequestGuard::claimSignature(db, claim);
    const Account account = AccountStore::lockAccount(db, caller.account.id);
    if (keyGeneration != account.keyGeneration)
        throw RequestRefused::keyGenerationChanged();
    SyncEngine::refuseOutdatedProtocol(db, account.id, protocolVersion);
    return account;
}

// A move is the device's that staged its first record; no other device may add to it or commit it.
void refuseMoveOfAnotherDevice(DbConnection& db, qint64 accountId, const QString& moveId, const QString& deviceId)
{
    DbRows& query = db.run(u"SELECT 1 FROM key_move_records "
                           "WHERE account_id = ? AND move_id = ? AND device_id <> ? LIMIT 1"_s,
                           {accountId, moveId, deviceId});
    const bool taken = query.next();
    query.finish();
    if (taken)
        throw RequestRefused::invalid(u"\"move_id\" names a move of another device"_s);
}

// Rows of one statement come in one of a few numbers, so that few distinct statements are prepared.
qsizetype chunkSize(qsizetype remaining)
{
    return remaining >= 64 ? 64 : remaining >= 8 ? 8 : 1;
}

// The records of a page, each once: a record named twice keeps its later version, as a later
// page would.
std::vector<const ChangeRecord*> lastVersions(const std::vector<ChangeRecord>& records)
{
    std::vector<const ChangeRecord*> kept;
    QSet<std::pair<int, QString>> seen;
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        if (seen.contains({int(it->kind), it->uuid}))
            continue;
        seen.insert({int(it->kind), it->uuid});
        kept.push_back(&*it);
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

void stage(DbConnection& db, qint64 accountId, const QString& moveId, const QString& deviceId,
           const std::vector<const ChangeRecord*>& records, qint64 nowUs)
{
    qsizetype next = 0;
    while (next < qsizetype(records.size())) {
        const qsizetype size = chunkSize(qsizetype(records.size()) - next);
        QStringList rows;
        QVariantList values;
        values.reserve(size * 9);
        for (qsizetype i = next; i < next + size; ++i) {
            const ChangeRecord& record = *records[std::size_t(i)];
            rows.append(u"(?, ?, ?, ?, ?, ?, ?, ?, ?)"_s);
            values << accountId << moveId << int(record.kind) << record.uuid << deviceId << record.updatedUs
                   << QString::fromUtf8(record.payload) << record.holdsSecret << nowUs;
        }
        db.run(u"INSERT INTO key_move_records "
               "(account_id, move_id, kind, uuid, device_id, updated_us, payload, holds_secret, staged_us) VALUES %1 "
               "ON CONFLICT (account_id, move_id, kind, uuid) DO UPDATE SET device_id = excluded.device_id, "
               "updated_us = excluded.updated_us, payload = excluded.payload, holds_secret = excluded.holds_secret, "
               "staged_us = excluded.staged_us"_s.arg(rows.join(u", "_s)),
               values);
        next += size;
    }
}

// Whether a record the server keeps is numbered after `seq`: a change the device has not seen.
bool changedSince(DbConnection& db, qint64 accountId, qint64 seq)
{
    DbRows& query = db.run(u"SELECT 1 FROM records WHERE account_id = ? AND seq > ? LIMIT 1"_s, {accountId, seq});
    const bool changed = query.next();
    query.finish();
    return changed;
}

// The move holds the number of records of each kind that the device says, and every record the
// server keeps; records the server lacks (changes it never received) may come along.
void refuseIncomplete(DbConnection& db, qint64 accountId, const KeyMove::Commit& commit)
{
    DbRows& counted = db.run(u"SELECT kind, COUNT(*) FROM key_move_records "
                             "WHERE account_id = ? AND move_id = ? GROUP BY kind"_s,
                             {accountId, commit.moveId});
    qint64 entries = 0;
    qint64 categories = 0;
    while (counted.next())
        (counted.value(0).toInt() == int(ChangeRecord::Kind::Entry) ? entries : categories) =
            counted.value(1).toLongLong();
    counted.finish();
    if (entries != commit.passwordCount || categories != commit.categoryCount)
        throw RequestRefused::keyMoveIncomplete(u"%1 entries and %2 categories are staged, not %3 and %4"_s.arg(entries)
                                                    .arg(categories)
                                                    .arg(commit.passwordCount)
                                                    .arg(commit.categoryCount));

    // One lookup in the staging's key per kept record, as SQLite does it. "OFFSET 0" keeps
    // PostgreSQL from planning the test as a join: without statistics of the staging table, which
    // fills and empties within minutes, it compares every kept record with every staged one.
    const QString separate = db.dialect() == DbConnection::Dialect::Postgres ? u" OFFSET 0"_s : QString();
    DbRows& missing = db.run(u"SELECT COUNT(*) FROM records r WHERE r.account_id = ? AND NOT EXISTS "
                             "(SELECT 1 FROM key_move_records s WHERE s.account_id = r.account_id "
                             "AND s.move_id = ? AND s.kind = r.kind AND s.uuid = r.uuid%1)"_s.arg(separate),
                             {accountId, commit.moveId});
    const qint64 absent = missing.next() ? missing.value(0).toLongLong() : 0;
    missing.finish();
    if (absent > 0)
        throw RequestRefused::keyMoveIncomplete(u"%1 records the server keeps are not staged"_s.arg(absent));
}

} // namespace

KeyMove::Upload KeyMove::parseUpload(const QByteArray& body)
{
    const QJsonObject payload = payloadOf(body);
    Upload upload;
    upload.moveId = moveIdOf(payload);
    upload.keyGeneration = PayloadFields::wholeNumber(payload, Keys::kKeyGeneration, 1);
    upload.protocolVersion = PayloadFields::protocolVersion(payload);
    upload.records = SyncEngine::readChanges(payload);
    return upload;
}

KeyMove::Commit KeyMove::parseCommit(const QByteArray& body)
{
    const QJsonObject payload = payloadOf(body);
    Commit commit;
    commit.moveId = moveIdOf(payload);
    commit.keyGeneration = PayloadFields::wholeNumber(payload, Keys::kKeyGeneration, 1);
    const QJsonValue since = payload.value(QLatin1StringView(Keys::kLastSyncTimestamp));
    if (!since.isString())
        throw RequestRefused::invalid(u"\"last_sync_timestamp\" is missing or not a text"_s);
    commit.since = since.toString();
    commit.salt = PayloadFields::base64Text(payload, Keys::kMasterKeySalt);
    commit.hash = PayloadFields::base64Text(payload, Keys::kVerificationHash);
    commit.passwordCount = PayloadFields::wholeNumber(payload, Keys::kPasswordCount, 0);
    commit.categoryCount = PayloadFields::wholeNumber(payload, Keys::kCategoryCount, 0);
    commit.protocolVersion = PayloadFields::protocolVersion(payload);
    return commit;
}

QByteArray KeyMove::upload(DbConnection& db, const RequestGuard::Caller& caller, const RequestGuard::Claim& claim,
                           const Upload& upload, qint64 nowUs)
{
    // The lock keeps a page from slipping in beside a commit, and two devices from starting one
    // move together.
    const Account account = lockOnGeneration(db, caller, claim, upload.keyGeneration, upload.protocolVersion);
    refuseMoveOfAnotherDevice(db, account.id, upload.moveId, caller.deviceId);
    const std::vector<const ChangeRecord*> records = lastVersions(upload.records);
    stage(db, account.id, upload.moveId, caller.deviceId, records, nowUs);
    return OrderedJson(OrderedJson::Object{{QString::fromLatin1(Keys::kStored), OrderedJson(qint64(records.size()))}})
        .toCompactJson();
}

QByteArray KeyMove::commit(DbConnection& db, const RequestGuard::Caller& caller, const RequestGuard::Claim& claim,
                           const Commit& commit, qint64 nowUs, qint64 clockMarginUs)
{
    const Account account = lockOnGeneration(db, caller, claim, commit.keyGeneration, commit.protocolVersion);
    refuseMoveOfAnotherDevice(db, account.id, commit.moveId, caller.deviceId);
    const std::optional<SyncMarks::Mark> mark = SyncMarks::find(db, caller.deviceId, commit.since);
    if (!mark || changedSince(db, account.id, mark->seq))
        throw RequestRefused::vaultChangedDuringMove();
    refuseIncomplete(db, account.id, commit);

    // Categories take the earlier numbers, so that a device paging through the vault again meets
    // each category before its entries.
    const qint64 staged = commit.passwordCount + commit.categoryCount;
    db.run(u"INSERT INTO records (account_id, kind, uuid, seq, updated_us, origin_device, payload, holds_secret) "
           "SELECT account_id, kind, uuid, ? + ROW_NUMBER() OVER (ORDER BY kind DESC, uuid), updated_us, ?, payload, "
           "holds_secret FROM key_move_records WHERE account_id = ? AND move_id = ? "
           "ON CONFLICT (account_id, kind, uuid) DO UPDATE SET seq = excluded.seq, updated_us = excluded.updated_us, "
           "origin_device = excluded.origin_device, payload = excluded.payload, "
           "holds_secret = excluded.holds_secret"_s,
           {account.lastSeq, caller.deviceId, account.id, commit.moveId});
    const qint64 lastSeq = account.lastSeq + staged;
    const qint64 generation = commit.keyGeneration + 1;
    db.run(u"UPDATE accounts SET last_seq = ?, master_key_salt = ?, verification_hash = ?, key_generation = ? "
           "WHERE id = ?"_s,
           {lastSeq, commit.salt, commit.hash, generation, account.id});
    // Other devices' moves of the old generation can never commit now.
    db.run(u"DELETE FROM key_move_records WHERE account_id = ?"_s, {account.id});

    // The mark a synchronisation without changes would get: the device holds every record as staged.
    SyncTimeRule::Inputs inputs;
    inputs.sinceUs = parseIsoTimestampMicros(commit.since);
    inputs.markClockUs = mark->clockUs;
    inputs.requestTimeUs = caller.requestTimeUs;
    inputs.clockMarginUs = clockMarginUs;
    const QString next =
        SyncMarks::issue(db, caller.deviceId, SyncTimeRule::next(inputs), {lastSeq, caller.requestTimeUs}, nowUs);
    AccountStore::touchDevice(db, caller.deviceId, nowUs);

    return OrderedJson(OrderedJson::Object{
                           {QString::fromLatin1(Keys::kKeyGeneration), OrderedJson(generation)},
                           {QString::fromLatin1(Keys::kNewSyncTimestamp), OrderedJson(next)},
                       })
        .toCompactJson();
}

void KeyMove::purgeStale(DbConnection& db, qint64 nowUs)
{
    const qint64 lifetime = std::chrono::duration_cast<std::chrono::microseconds>(kStagingLifetime).count();
    db.run(u"DELETE FROM key_move_records WHERE staged_us < ?"_s, {nowUs - lifetime});
}
