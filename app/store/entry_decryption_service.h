#pragma once

#include "crypto/vault_key.h"
#include "store/database_helper.h"
#include "store/decrypted_entry.h"

#include <QCoroTask>
#include <QList>

// Turns stored records into what the screens show: every text decrypted under the vault key,
// sorted for display. Stateless.
class EntryDecryptionService
{
public:
    EntryDecryptionService() = delete;

    // The record with `site`, `username`, `password` and `notes` (each must be a text, else
    // AppError), `url` (absent counts as empty) and `totp` (null when there is none) decrypted, in
    // that order. A value that does not decrypt reads as the decryption failure marker, like any
    // other text.
    static Record decryptPasswordEntry(const Record& record, const VaultKey& key);
    // A listed entry's values with its one-time code secret (as DatabaseHelper::getTotpSecret
    // gives it) decrypted under "totp": null when it has none.
    static Record withSecret(const Record& values, const QString& sealedSecret, const VaultKey& key);
    // The record with `name` (must be a text) decrypted.
    static Record decryptCategoryEntry(const Record& record, const VaultKey& key);

    // Every listed entry decrypted, spread over the worker threads, then sorted by lower-cased site
    // (UTF-16 code units, no locale collation). Throws what decryptPasswordEntry throws. No
    // one-time code secret is decrypted (see DecryptedEntry).
    static QCoro::Task<DecryptedList> decryptPasswords(QList<SealedEntry> records, VaultKey key);
    // Rows per chunk of the read below: a fraction of a large vault, so that the workers start early.
    static constexpr qsizetype kLoadChunkRows = 2500;
    // The listed entries read (DatabaseHelper::readListedPasswords) and decrypted as decryptPasswords
    // does, each chunk decrypted while the next is read.
    static QCoro::Task<DecryptedList> loadPasswords(DatabaseHelper& database, VaultKey key,
                                                    qsizetype chunkRows = kLoadChunkRows);
    // Every category decrypted, sorted by lower-cased name.
    static QCoro::Task<RecordList> decryptCategories(RecordList records, VaultKey key);
};
