#pragma once

#include "crypto/vault_key.h"

#include <QCoroTask>

struct UiContext;

// Opens the vault again under `key`: every page that held the previous key goes, and the home
// page starts over (its synchronisation too).
void reopenVaultWithKey(UiContext& ui, const VaultKey& key);

// The cloud account moved to a new master password on another device: asks for it, checks it
// against the cloud, re-encrypts this vault (its unsent changes stay and go at the next
// synchronisation) and opens the vault under the new key. Cancelling leaves everything as it was;
// the next synchronisation asks again.
QCoro::Task<> promptForCloudKey(UiContext& ui, VaultKey oldKey);

// After the master password changed: biometric unlock stores the new one or is switched off, with
// a notice saying which.
QCoro::Task<> carryBiometricsOver(UiContext& ui, QString newPassword);
