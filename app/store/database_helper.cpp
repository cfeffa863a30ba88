/*
 * Turns store operations into jobs for one queue and hands back futures. A method moves its
 * arguments into a lambda, takes the time first where a row needs stamping, and submits; the
 * lambda then calls the part that does the work, on the database thread. Jobs reach the parts
 * through a plain pointer to Private, which stays valid because the queue is the first member
 * destroyed and finishes its jobs before the rest go.
 */
#include "store/database_helper.h"

#include "crypto/secure_memory.h"
#include "protocol/clock.h"
#include "protocol/timestamps.h"
#include "store/change_reader.h"
#include "store/job_queue.h"
#include "store/record_store.h"
#include "store/server_merge.h"
#include "store/vault_columns.h"
#include "store/vault_connection.h"
#include "utils/console.h"

#include <QScopeGuard>

#include <algorithm>

using namespace Qt::StringLiterals;

// The parts of the store, each owning its job: the connection (file, schema, statements), the
// records, the change records, the merge, and the thread that runs them all. The queue comes last,
// so that it stops (running what is queued) before the parts its jobs use go.
struct DatabaseHelper::Private
{
    Private(QString folder, Clock& clock, RandomSource& random)
        : clock(clock)
        , connection(std::move(folder))
        , records(connection, random)
        , changes(connection)
        , merge(connection)
        , rekeyer(connection, random)
        , queue(connection)
    {
    }

    // Taken on the caller's thread, when the operation is asked for.
    QString now() const { return formatUtcTimestamp(clock.nowMicrosecondsSinceEpoch()); }

    Clock& clock;
    // Declared ahead of the parts built with it, since members are built in this order and
    // destroyed in reverse.
    VaultConnection connection;
    RecordStore records;
    ChangeReader changes;
    ServerMerge merge;
    VaultRekeyer rekeyer;
    JobQueue queue;
};

DatabaseHelper::DatabaseHelper(QString databaseFolder, Clock& clock, RandomSource& random)
    : d(std::make_unique<Private>(std::move(databaseFolder), clock, random))
{
}

// The queue runs the work already queued, then closes the connection on its thread.
DatabaseHelper::~DatabaseHelper() = default;

QString DatabaseHelper::databasePath() const
{
    // Answered on the caller's thread, without waiting for queued jobs.
    return d->connection.path();
}

QFuture<void> DatabaseHelper::open()
{
    return d->queue.submit([p = d.get()] { p->connection.ensureOpen(); });
}

// The plain texts are let go before the caller hears back: the caller then holds the last copies
// and can wipe them (see releaseTexts).
QFuture<qint64> DatabaseHelper::addPassword(QVariantMap values, VaultKey key)
{
    return d->queue.submitWrite(
        [p = d.get(), values = std::move(values), key = std::move(key), now = d->now()]() mutable {
            // Runs when the lambda's body ends, by return or by exception, so a failed write lets
            // the texts go too. The lambda is `mutable` so that the captured map can be changed.
            const auto release = qScopeGuard([&values] { releaseTexts(values); });
            return p->records.addEntry(values, key, now);
        });
}

QFuture<int> DatabaseHelper::updatePassword(qint64 id, QVariantMap values, VaultKey key)
{
    return d->queue.submitWrite(
        [p = d.get(), id, values = std::move(values), key = std::move(key), now = d->now()]() mutable {
            const auto release = qScopeGuard([&values] { releaseTexts(values); });
            return p->records.updateEntry(id, values, key, now);
        });
}

QFuture<int> DatabaseHelper::deletePassword(qint64 id)
{
    // The row is marked, not removed, so the deletion can still go out as a change record.
    // deleteCategory shares markDeleted, with the other table.
    return d->queue.submitWrite(
        [p = d.get(), id, now = d->now()] { return p->records.markDeleted(VaultColumns::kPasswordsTable, id, now); });
}

QFuture<RecordList> DatabaseHelper::getAllPasswords()
{
    return d->queue.submit([p = d.get()] { return p->records.liveEntries(); });
}

QFuture<QList<SealedEntry>> DatabaseHelper::getSealedPasswords()
{
    // true brings the stored text of the one-time code secrets; getListedPasswords passes false
    // and leaves it out.
    return d->queue.submit([p = d.get()] { return p->records.sealedEntries(true); });
}

QFuture<QList<SealedEntry>> DatabaseHelper::getListedPasswords()
{
    return d->queue.submit([p = d.get()] { return p->records.sealedEntries(false); });
}

QFuture<void> DatabaseHelper::readListedPasswords(qsizetype chunkRows, std::function<void(QList<SealedEntry>)> take)
{
    return d->queue.submit([p = d.get(), chunkRows, take = std::move(take)] {
        // A chunk size of 0 or less becomes 1. `take` runs inside this job, so later jobs wait
        // until it has handled the last chunk.
        p->records.sealedEntries(false, std::max<qsizetype>(1, chunkRows), take);
    });
}

QFuture<QString> DatabaseHelper::getTotpSecret(qint64 id)
{
    return d->queue.submit([p = d.get(), id] { return p->records.sealedSecret(id); });
}

QFuture<qint64> DatabaseHelper::addCategory(QString name, VaultKey key)
{
    return d->queue.submitWrite([p = d.get(), name = std::move(name), key = std::move(key), now = d->now()] {
        return p->records.addCategory(name, key, now);
    });
}

QFuture<int> DatabaseHelper::updateCategory(qint64 id, QString name, VaultKey key)
{
    return d->queue.submitWrite([p = d.get(), id, name = std::move(name), key = std::move(key), now = d->now()] {
        return p->records.updateCategory(id, name, key, now);
    });
}

QFuture<int> DatabaseHelper::deleteCategory(qint64 id)
{
    return d->queue.submitWrite(
        [p = d.get(), id, now = d->now()] { return p->records.markDeleted(VaultColumns::kCategoriesTable, id, now); });
}

QFuture<RecordList> DatabaseHelper::getAllCategories()
{
    return d->queue.submit([p = d.get()] { return p->records.liveCategories(); });
}

QFuture<QList<OrderedJson>> DatabaseHelper::getPasswordChangesSince(QString since)
{
    return d->queue.submit([p = d.get(), since = std::move(since)] { return p->changes.entryChangesSince(since); });
}

QFuture<QList<OrderedJson>> DatabaseHelper::getCategoryChangesSince(QString since)
{
    return d->queue.submit([p = d.get(), since = std::move(since)] { return p->changes.categoryChangesSince(since); });
}

QFuture<LocalChanges> DatabaseHelper::getUnsentChanges(int limit)
{
    // Takes account of the writes queued before it, since jobs run in order.
    return d->queue.submit([p = d.get(), limit] { return p->changes.unsentChanges(limit); });
}

QFuture<void> DatabaseHelper::markSent(qint64 lastChange)
{
    // Meant for the lastChange of a batch the server has already taken; called sooner, a failed
    // send would leave those rows out of the next batch.
    return d->queue.submit([p = d.get(), lastChange] { p->changes.markSent(lastChange); });
}

QFuture<void> DatabaseHelper::markAllUnsent()
{
    // The work opens a transaction of its own, so it goes through submit and not submitWrite,
    // whose jobs may share a commit.
    return d->queue.submit([p = d.get()] { p->changes.markAllUnsent(); });
}

QFuture<void> DatabaseHelper::applyServerChanges(QJsonArray passwordChanges, QJsonArray categoryChanges)
{
    // Plain submit here too: the merge runs its own two transactions.
    return d->queue.submit(
        [p = d.get(), passwordChanges = std::move(passwordChanges), categoryChanges = std::move(categoryChanges)] {
            p->merge.apply(passwordChanges, categoryChanges);
        });
}

QFuture<std::optional<KeyRecord>> DatabaseHelper::readKeyRecord()
{
    return d->queue.submit([p = d.get()] { return p->rekeyer.readRecord(); });
}

QFuture<void> DatabaseHelper::saveKeyRecord(KeyRecord record)
{
    return d->queue.submitWrite([p = d.get(), record = std::move(record)] { p->rekeyer.writeRecord(record); });
}

QFuture<qint64> DatabaseHelper::countRecords()
{
    return d->queue.submit([p = d.get()] { return p->rekeyer.countRecords(); });
}

QFuture<RekeyedPage> DatabaseHelper::reencryptedPage(VaultKey oldKey, VaultKey newKey, RekeyCursor cursor, int limit)
{
    // Both keys are held by the job, so the caller need not keep them alive for it. Pages are
    // separate jobs, so other work can run between two of them.
    return d->queue.submit([p = d.get(), oldKey = std::move(oldKey), newKey = std::move(newKey), cursor, limit] {
        return p->rekeyer.page(oldKey, newKey, cursor, limit);
    });
}

QFuture<void> DatabaseHelper::rekey(VaultKey oldKey, VaultKey newKey, KeyRecord record, VaultRekeyer::Changes changes,
                                    VaultRekeyer::Progress progress)
{
    // One job from start to end: operations asked for meanwhile wait behind it, and `progress`
    // must itself pass its news to another thread if that is where it is shown.
    return d->queue.submit(
        [p = d.get(), oldKey = std::move(oldKey), newKey = std::move(newKey), record = std::move(record), changes,
         progress = std::move(progress)] { p->rekeyer.rekey(oldKey, newKey, record, changes, progress); });
}

QFuture<void> DatabaseHelper::closeAndDeleteDatabase()
{
    return d->queue.submit([p = d.get()] {
        // Closing comes first because some systems refuse to delete an open file. An exception
        // from either step ends as a console line, so the future completes without an error; when
        // close throws, deleteFiles is not reached.
        try {
            p->connection.close();
            p->connection.deleteFiles();
        } catch (const std::exception& error) {
            consoleLine(u"Error al eliminar el archivo de la base de datos: "_s + QString::fromUtf8(error.what()));
        }
    });
}
