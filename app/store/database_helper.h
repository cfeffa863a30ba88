#pragma once

#include "crypto/vault_key.h"
#include "protocol/ordered_json.h"
#include "store/key_record.h"
#include "store/sealed_entry.h"
#include "store/vault_rekeyer.h"

#include <QFuture>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class Clock;
class RandomSource;

// Local changes the server has not taken yet, a bounded batch of them in the order they were made.
struct LocalChanges
{
    QList<OrderedJson> passwordChanges;
    QList<OrderedJson> categoryChanges;
    qint64 lastChange = 0; // the counter of the batch's last change (0: none)
    bool more = false;     // more changes wait after this batch
};

// A row of `passwords` or `categories` as column name → value, encrypted fields as stored:
// integers as qint64, texts as QString, NULL as a null QVariant.
using Record = QVariantMap;
using RecordList = QList<Record>;

// The one owner of the vault database. Every statement of its single connection runs on one
// database thread that it owns; every operation returns at once with a future the caller awaits.
// Failures arrive as AppError through the future. Operations run in the order they were started;
// a write's future completes once the write is on disk (writes queued one after another may share
// that commit, each still applied or failing on its own).
class DatabaseHelper
{
public:
    // The vault file is `<folder>/passwords.db`. On first use the folder is created; it and the folder
    // holding it (the program's data folder) are made owner-only, as are the file and its companions.
    // `clock` stamps created_at / updated_at; `random` gives the rows' uuids and the nonces of the
    // encrypted fields. Both are the context's, and outlive the helper.
    DatabaseHelper(QString databaseFolder, Clock& clock, RandomSource& random);
    // Runs the work already queued (its futures finish), then closes the connection on its thread.
    ~DatabaseHelper();
    DatabaseHelper(const DatabaseHelper&) = delete;
    DatabaseHelper& operator=(const DatabaseHelper&) = delete;

    QString databasePath() const;

    // Opens (or creates) the file on first use; later calls find it open. An existing file is first
    // read without writing to it: one that is damaged or no database, one of another program and one
    // of a later version of this program are refused with a VaultFileError and left untouched, and
    // so is every later operation, each trying again. A file of an earlier version gets the current
    // schema version as it opens.
    QFuture<void> open();

    // Entries. `values` holds plain texts under "site", "username", "password", "notes", "url"
    // and the local category id under "category_id" (absent/empty: none); "totp" holds the one-time
    // code secret (empty: none; absent from an update: the stored one stays). An added entry may
    // bring its own "created_at" and "updated_at" (vault time texts, for imports); else both are now.
    QFuture<qint64> addPassword(QVariantMap values, VaultKey key);
    QFuture<int> updatePassword(qint64 id, QVariantMap values, VaultKey key);
    QFuture<int> deletePassword(qint64 id);
    QFuture<RecordList> getAllPasswords();
    // The live entries for the list (see SealedEntry): of the one-time code secret only whether
    // there is one. getTotpSecret reads the secret of one of them, encrypted; empty when it has
    // none.
    QFuture<QList<SealedEntry>> getListedPasswords();
    // The live entries as getListedPasswords gives them, each with its one-time code secret's
    // stored text (SealedEntry::Secret): what an export writes.
    QFuture<QList<SealedEntry>> getSealedPasswords();
    // The same handed to `take` on the database thread as they are read, in chunks of `chunkRows`
    // (the last shorter; one empty chunk when there are none), so that the caller's work on a
    // chunk overlaps the reading of the next. The future completes after the last chunk.
    QFuture<void> readListedPasswords(qsizetype chunkRows, std::function<void(QList<SealedEntry>)> take);
    QFuture<QString> getTotpSecret(qint64 id);

    // Categories.
    QFuture<qint64> addCategory(QString name, VaultKey key);
    QFuture<int> updateCategory(qint64 id, QString name, VaultKey key);
    QFuture<int> deleteCategory(qint64 id);
    QFuture<RecordList> getAllCategories();

    // Change records for the server (objects with the keys in wire order), by the rows' times.
    QFuture<QList<OrderedJson>> getPasswordChangesSince(QString since);
    QFuture<QList<OrderedJson>> getCategoryChangesSince(QString since);
    // The same by the local change counter: at most `limit` rows written here after the last
    // change the server took (see markSent), in the order they were written.
    QFuture<LocalChanges> getUnsentChanges(int limit);
    // The server has taken every change up to `lastChange`.
    QFuture<void> markSent(qint64 lastChange);
    // Every row counts as not sent, as when the server has lost what this device sent it.
    QFuture<void> markAllUnsent();
    // Merges the server's changes: categories in one transaction, then entries in another. A key
    // that is not a column, a value of the wrong kind or an "updated_at" that is no ISO 8601 time
    // fails the phase it is in with nothing of that phase written (an earlier phase stays).
    QFuture<void> applyServerChanges(QJsonArray passwordChanges, QJsonArray categoryChanges);

    // The record of the key the vault is encrypted under (see KeyRecord); nullopt in a file that
    // has none yet.
    QFuture<std::optional<KeyRecord>> readKeyRecord();
    QFuture<void> saveKeyRecord(KeyRecord record);
    // Rows of both tables, deleted ones included.
    QFuture<qint64> countRecords();
    // The next `limit` rows from `cursor` as change records encrypted under `newKey`; nothing is
    // written (see VaultRekeyer::page).
    QFuture<RekeyedPage> reencryptedPage(VaultKey oldKey, VaultKey newKey, RekeyCursor cursor, int limit);
    // Moves every field to `newKey` and stores `record`, in one transaction (see
    // VaultRekeyer::rekey). `progress` is called on the database thread.
    QFuture<void> rekey(VaultKey oldKey, VaultKey newKey, KeyRecord record, VaultRekeyer::Changes changes,
                        VaultRekeyer::Progress progress = {});

    // Closes the connection and deletes the file and its companions; never fails.
    QFuture<void> closeAndDeleteDatabase();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
