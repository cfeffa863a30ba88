#pragma once

#include "change_record_codec.h"
#include "request_guard.h"
#include "sync_marks.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <vector>

class DbConnection;

// One synchronisation of one device, in one transaction that holds the account's lock.
//
// The server keeps the latest version of each record (by uuid and table): a version replaces the
// kept one when ChangeOrder says it wins, as the devices' merge decides; deletions stay as
// versions like any other. Each accepted version takes a number of the account's sequence,
// later than any number before it. A device gets back the versions numbered after the mark its last_sync_timestamp
// stands for (all of them when the server does not know that text), minus the ones it sent in
// this request, plus the kept version of any record it sent that lost.
//
// Replies come in pages: at most `pageSize` of those versions, in sequence order. When more
// remain, the reply says so ("has_more") and its new_sync_timestamp stands for the last version
// of the page, so the device's next request, with that time, continues where the page ended; a
// device that stops in between loses nothing and resumes from the last page it stored. A page
// also carries the categories its entries name that would only come in a later page, so that a
// device never stores an entry before the category it belongs to.
class SyncEngine
{
public:
    // Versions per reply when the device does not ask for fewer.
    static constexpr int kMaxPageSize = 2000;

    struct Request
    {
        QString since;
        std::vector<ChangeRecord> changes;
        int pageSize = kMaxPageSize;
        // The key generation the device's records are encrypted for.
        qint64 keyGeneration = 1;
        // The protocol the device speaks (PayloadFields::protocolVersion).
        int protocolVersion = 1;
    };
    struct Outcome
    {
        int accepted = 0;
        int returned = 0;
        bool hasMore = false;
        // The reply's records, and the mark its new sync time stands for.
        QByteArray entries;
        QByteArray categories;
        SyncMarks::Issued mark;
    };

    // Reads the synchronisation payload; throws RequestRefused (1001) for anything a device could
    // not have sent.
    static Request parse(const QByteArray& body);
    // The "category_changes" (first) and "password_changes" of a payload, checked and rewritten by
    // ChangeRecordCodec; throws RequestRefused (1001).
    static std::vector<ChangeRecord> readChanges(const QJsonObject& payload);
    // Claims the request's signature (RequestGuard::claimSignature) in the same transaction.
    // Refuses (4001) a device on an earlier key generation than the account's, and (4004) one whose
    // protocol has no one-time code secrets while the account keeps one, having changed nothing.
    // Entries go back to a device of the first protocol without "totp".
    // `clockMarginUs` is how far a device's clock may be from the server's at a request it accepts,
    // twice over (see SyncTimeRule).
    static Outcome run(DbConnection& db, const RequestGuard::Caller& caller, const RequestGuard::Claim& claim,
                       const Request& request, qint64 nowUs, qint64 clockMarginUs);
    // The reply to a synchronisation whose transaction has committed (SyncMarks::settle).
    static QByteArray reply(DbConnection& db, const Outcome& outcome);

    // Refuses (4004) a device whose protocol predates one-time code secrets while any record the
    // account keeps, deleted or not, holds one: whatever it wrote would drop them. Call it under the
    // account's lock, in the transaction that writes, so that no secret arrives in between.
    static void refuseOutdatedProtocol(DbConnection& db, qint64 accountId, int protocolVersion);
};
