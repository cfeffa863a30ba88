/*
 * Joins this device to an existing cloud vault in one straight sequence: fetch the setup values,
 * derive the key, check it, register, store. A step that fails throws, so the later ones do not
 * run. The salt and hash texts the server sent go unchanged into the registration, the preferences
 * and the vault file's record, so the three agree.
 */
#include "sync/restore_service.h"

#include "context/app_context.h"
#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/change_record_keys.h"
#include "protocol/errors.h"
#include "store/database_helper.h"
#include "sync/api_service.h"
#include "sync/cloud_connection_service.h"

#include <QCoroFuture>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace Keys = ChangeRecordKeys;

namespace {

// A setup value as text: texts as they are, anything else in its JSON form; missing or null
// stays missing.
std::optional<QString> setupText(const QJsonObject& setupInfo, const QString& key)
{
    const QJsonValue value = setupInfo.value(key);
    // Other kinds become text instead of failing here: the number 5 turns into "5" and is then
    // judged by the caller's base64 and hash checks.
    switch (value.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return std::nullopt;
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return value.toVariant().toString();
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<VaultKey> RestoreService::restoreFromCloud(AppContext& context, QString token, QString masterPassword,
                                                       QString deviceId, QString operatingSystem)
{
    ApiService api(context);
    const QJsonObject setupInfo = co_await api.getSetupInfo(token);
    const std::optional<QString> masterSalt = setupText(setupInfo, QString::fromLatin1(Keys::kMasterKeySalt));
    const std::optional<QString> verificationHash = setupText(setupInfo, QString::fromLatin1(Keys::kVerificationHash));
    if (!masterSalt || !verificationHash)
        throw AppError(
            QStringLiteral("Los datos de configuración (salt/hash) recibidos de la nube son inválidos o nulos."));

    const std::optional<QByteArray> salt = decodeBase64Strict(*masterSalt);
    if (!salt)
        throw AppError(QStringLiteral("La sal maestra recibida de la nube no es base64 válido."));
    CryptoService crypto(&context.random());
    const VaultKey key = co_await crypto.deriveKeyFromPassword(masterPassword, *salt);
    const QString hash = QString::fromLatin1(CryptoService::hashKeyForVerification(key).toBase64());
    // Both sides are compared as base64 text, so the server's hash must be in the form toBase64
    // writes, padding included.
    if (!CryptoService::areHashesEqual(hash.toUtf8(), verificationHash->toUtf8()))
        throw AppError(QStringLiteral("La contraseña maestra es incorrecta."));

    co_await api.registerDevice(
        token, CloudConnectionService::registrationPayload(deviceId, *masterSalt, *verificationHash,
                                                           CloudConnectionService::restoredDeviceName(operatingSystem),
                                                           operatingSystem));

    PreferencesStore& preferences = context.preferences();
    preferences.setString(QString::fromLatin1(Prefs::kMasterSalt), *masterSalt);
    preferences.setString(QString::fromLatin1(Prefs::kMasterHash), *verificationHash);
    preferences.setString(QString::fromLatin1(Prefs::kDeviceId), deviceId);
    // The flag is set only after salt, hash and device identifier, so it does not announce a
    // finished setup while those are still to be written.
    preferences.setBool(QString::fromLatin1(Prefs::kIsSetupComplete), true);
    // The token is encrypted once and the same text goes into the preferences and the file's
    // record, so the two copies are identical.
    const QString encryptedToken = crypto.encrypt(token, key);
    preferences.setString(QString::fromLatin1(Prefs::kApiToken), encryptedToken);
    // The vault file keeps the key's record too, with the generation the account is on: a device
    // restored after a change of the master password synchronises at once.
    const QJsonValue generation = setupInfo.value(QString::fromLatin1(Keys::kKeyGeneration));
    // A usable generation is cut to a whole number: 3 gives 3, while a missing one, a text or 0
    // gives 1. KeyChangeService::adoptCloudKey refuses such values instead.
    const KeyRecord record{*masterSalt, *verificationHash,
                           generation.isDouble() && generation.toDouble() >= 1 ? qint64(generation.toDouble()) : 1,
                           encryptedToken};
    QFuture<void> saving = context.database().saveKeyRecord(record);
    co_await saving;
    co_return key;
}
