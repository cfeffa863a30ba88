#include "crypto/master_password_check.h"

#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/errors.h"

#include <QCoroFuture>

QCoro::Task<MasterPasswordCheck> checkMasterPassword(const PreferencesStore& preferences, QString password)
{
    const auto saltText = preferences.getString(QString::fromLatin1(Prefs::kMasterSalt));
    const auto hashText = preferences.getString(QString::fromLatin1(Prefs::kMasterHash));
    if (!saltText || !hashText)
        co_return MasterPasswordCheck{MasterPasswordCheck::Outcome::NotConfigured, {}};

    const auto salt = decodeBase64Strict(*saltText);
    const auto storedHash = decodeBase64Strict(*hashText);
    if (!salt || !storedHash)
        throw AppError(QStringLiteral("Datos de configuración dañados: no son base64 válido."));

    VaultKey key = co_await CryptoService().deriveKeyFromPassword(password, *salt);
    if (!CryptoService::areHashesEqual(CryptoService::hashKeyForVerification(key), *storedHash))
        co_return MasterPasswordCheck{MasterPasswordCheck::Outcome::Incorrect, {}};
    co_return MasterPasswordCheck{MasterPasswordCheck::Outcome::Correct, std::move(key)};
}
