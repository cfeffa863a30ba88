#pragma once

#include "crypto/crypto_service.h"
#include "protocol/ordered_json.h"
#include "store/key_record.h"

#include <QList>

#include <functional>
#include <optional>

class RandomSource;
class VaultConnection;

// A page of the vault's records as change records whose fields are encrypted under a new key.
struct RekeyedPage
{
    QList<OrderedJson> passwordChanges;
    QList<OrderedJson> categoryChanges;
    RekeyCursor next;
    bool done = false;
};

// Moves the vault to another key, and keeps the record of the key it is on. Used on the database
// thread.
class VaultRekeyer
{
public:
    // Told after every batch: rows re-encrypted so far, and of how many.
    using Progress = std::function<void(qint64 done, qint64 total)>;
    // How the rows' change marks are treated.
    enum class Changes {
        // Each row becomes a change for the next synchronisation (a new number of the change
        // counter); its time stays, so that a copy under the new key never outweighs an edit made
        // elsewhere before it.
        MarkAll,
        // Rows keep their numbers: what was sent stays sent, what was not goes at the next run.
        Keep,
    };

    VaultRekeyer(VaultConnection& connection, RandomSource& random);

    std::optional<KeyRecord> readRecord();
    void writeRecord(const KeyRecord& record);

    // Rows of both tables, deleted ones included.
    qint64 countRecords();

    // The next `limit` rows from `cursor` as change records under `newKey`; nothing is written.
    // Throws AppError when a field does not decrypt under `oldKey`.
    RekeyedPage page(const VaultKey& oldKey, const VaultKey& newKey, RekeyCursor cursor, int limit);

    // In one transaction: every encrypted field of every row, deleted ones too, decrypted under
    // `oldKey` and encrypted under `newKey` with a fresh nonce, and `record` stored. A field that
    // does not decrypt under `oldKey` fails the whole move with nothing written.
    void rekey(const VaultKey& oldKey, const VaultKey& newKey, const KeyRecord& record, Changes changes,
               const Progress& progress);

    // Rows re-encrypted between two reports of progress.
    static constexpr int kBatch = 500;

private:
    QString reencrypt(FieldDecryptor& decryptor, const QString& encrypted, const VaultKey& newKey) const;

    VaultConnection& m_connection;
    CryptoService m_crypto;
};
