#pragma once

#include "crypto/vault_key.h"

#include <QCoroTask>
#include <QString>

class PreferencesStore;

// What a typed master password turned out to be against the stored salt and verification hash.
struct MasterPasswordCheck
{
    enum class Outcome {
        Correct, // `key` holds the vault key
        Incorrect,
        NotConfigured, // master_salt or master_hash is missing: there is no vault to check against
    };

    Outcome outcome = Outcome::NotConfigured;
    VaultKey key; // empty unless Correct

    bool isCorrect() const { return outcome == Outcome::Correct; }
};

// The one check of a master password, shared by every place that asks for it: reads master_salt and
// master_hash, derives the key from `password` exactly as given (on a worker) and compares its
// verification hash with the stored one in constant time. Throws AppError when a stored value is
// not base64 or the derivation fails.
// The preferences are read before the first wait, so `preferences` need not outlive the wait.
QCoro::Task<MasterPasswordCheck> checkMasterPassword(const PreferencesStore& preferences, QString password);
