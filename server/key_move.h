#pragma once

#include "change_record_codec.h"
#include "request_guard.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <vector>

class DbConnection;

// Moving an account's vault to a new master key, when a device changes the master password.
//
// The device re-encrypts every record it holds and uploads them, in pages, as records of a move
// it names; the server stages them apart, tied to that device, and nothing current changes. The
// commit then, in one transaction under the account's lock, checks that the device is on the
// account's key generation, has seen every change the server holds, and staged every record the
// server keeps; and replaces every kept record by its staged version (with a new number of the
// account's sequence, so that every device fetches it again), sets the new salt and verification
// hash and the next generation, and forgets all staging of the account. Either all of that is in
// the database or none of it: a server that dies at any moment leaves the account wholly on the
// old key or wholly on the new one. Devices on the old generation are refused (4001) from then on,
// and of two devices that move at once only the first commit wins.
class KeyMove
{
public:
    // Staged records left this long (a move given up, a device gone) are forgotten.
    static constexpr std::chrono::hours kStagingLifetime{24};

    struct Upload
    {
        QString moveId;
        qint64 keyGeneration = 0;
        int protocolVersion = 1;
        std::vector<ChangeRecord> records;
    };
    struct Commit
    {
        QString moveId;
        qint64 keyGeneration = 0;
        QString since; // the device's last_sync_timestamp
        QString salt;
        QString hash;
        qint64 passwordCount = 0;
        qint64 categoryCount = 0;
        int protocolVersion = 1;
    };

    // Read the payloads; throw RequestRefused (1001) for anything a device could not have sent.
    static Upload parseUpload(const QByteArray& body);
    static Commit parseCommit(const QByteArray& body);

    // Each claims the request's signature and locks the account in the caller's write transaction,
    // and gives the reply's body; refusals (RequestRefused) leave the transaction to be undone. A
    // device whose protocol predates one-time code secrets is refused (4004) while the account keeps
    // one (SyncEngine::refuseOutdatedProtocol): records it staged before one arrived never commit.
    static QByteArray upload(DbConnection& db, const RequestGuard::Caller& caller, const RequestGuard::Claim& claim,
                             const Upload& upload, qint64 nowUs);
    // `clockMarginUs` as for SyncEngine::run.
    static QByteArray commit(DbConnection& db, const RequestGuard::Caller& caller, const RequestGuard::Claim& claim,
                             const Commit& commit, qint64 nowUs, qint64 clockMarginUs);

    // Forgets staged records older than kStagingLifetime.
    static void purgeStale(DbConnection& db, qint64 nowUs);
};
