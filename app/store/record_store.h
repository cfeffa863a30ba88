#pragma once

#include "crypto/crypto_service.h"
#include "store/database_helper.h"
#include "store/sealed_entry.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

class RandomSource;
class VaultConnection;

// The local writes of entries and categories, their fields encrypted, each stamped with its time and
// the next number of the change counter; and the live rows as records. Used on the database thread.
class RecordStore
{
public:
    // `random` gives the rows' uuids and the fields' nonces; it outlives the store.
    RecordStore(VaultConnection& connection, RandomSource& random);

    // `values` as DatabaseHelper::addPassword takes them.
    qint64 addEntry(const QVariantMap& values, const VaultKey& key, const QString& now);
    int updateEntry(qint64 id, const QVariantMap& values, const VaultKey& key, const QString& now);
    qint64 addCategory(const QString& name, const VaultKey& key, const QString& now);
    int updateCategory(qint64 id, const QString& name, const VaultKey& key, const QString& now);
    // Deletion keeps the row, marked, so that it reaches the server and the other devices.
    int markDeleted(const QString& table, qint64 id, const QString& now);

    RecordList liveEntries();
    // The live entries as stored (see SealedEntry), with their secrets' texts when `withSecrets`.
    QList<SealedEntry> sealedEntries(bool withSecrets);
    // The same handed to `take` as they are read, in chunks of `chunkRows` (the last one shorter;
    // one empty chunk when there are none).
    void sealedEntries(bool withSecrets, qsizetype chunkRows, const std::function<void(QList<SealedEntry>)>& take);
    RecordList liveCategories();
    // The stored (encrypted) secret of the entry; empty when it has none or there is no such entry.
    QString sealedSecret(qint64 id);

private:
    RecordList liveRecords(const QString& table, const QStringList& columns);
    // The next number of the local change counter.
    qint64 nextChange();
    // The time for a new version of a row: now, or a millisecond after the row's own time when the
    // clock has been set back since; a local change always wins over the version it replaces.
    QString stampAfter(const QString& table, qint64 id, const QString& now);

    // site, category_id, username, password, notes, url: the texts encrypted in this order.
    QVariantList encryptEntry(const QVariantMap& values, const VaultKey& key) const;
    QString encryptField(const QVariantMap& values, const QString& field, const VaultKey& key) const;
    // The one-time code secret: encrypted, or NULL when there is none.
    QVariant encryptSecret(const QVariantMap& values, const VaultKey& key) const;
    QString encryptText(const QString& plainText, const VaultKey& key) const;
    static QVariant categoryIdOf(const QVariantMap& values);

    VaultConnection& m_connection;
    RandomSource& m_random;
    CryptoService m_crypto;
    QHash<QString, qsizetype> m_lastLiveCount; // table → live rows at its last read
};
