#pragma once

#include "change_record_codec.h"
#include "request_guard.h"

#include <QByteArray>
#include <QString>

#include <vector>

class DbConnection;

// One synchronisation of one device, in one transaction that holds the account's lock.
//
// The server keeps the latest version of each record (by uuid and table): a version replaces the
// kept one only when its updated_at is a strictly later instant, as the devices' merge decides;
// deletions stay as versions like any other. Each accepted version takes the next number of the
// account's sequence. A device gets back the versions numbered after the mark its
// last_sync_timestamp stands for (all of them when the server does not know that text), minus
// the ones it evidently holds, plus the kept version of any record it sent that lost.
class SyncEngine
{
public:
    // Synchronisation marks a device keeps; an older text counts as unknown (a full answer).
    static constexpr int kKeptMarks = 16;

    struct Request
    {
        QString since;
        std::vector<ChangeRecord> changes;
    };
    struct Outcome
    {
        QByteArray body;
        int accepted = 0;
        int returned = 0;
    };

    // Reads the synchronisation payload; throws RequestRefused (1001) for anything a device could
    // not have sent.
    static Request parse(const QByteArray& body);
    static Outcome run(DbConnection& db, const RequestGuard::Caller& caller, const Request& request, qint64 nowUs);
};
