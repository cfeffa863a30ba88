#include "sync/cloud_connection_service.h"

#include "context/app_context.h"
#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/change_record_keys.h"
#include "protocol/errors.h"

namespace Keys = ChangeRecordKeys;

std::optional<QString> CloudConnectionService::loadStoredToken(AppContext& context, const VaultKey& key)
{
    const std::optional<QString> stored = context.preferences().getString(QString::fromLatin1(Prefs::kApiToken));
    if (!stored || stored->isEmpty())
        return std::nullopt;
    return CryptoService(&context.random()).decrypt(*stored, key);
}

QCoro::Task<> CloudConnectionService::connectAndSaveToken(AppContext& context, QString token, QString operatingSystem,
                                                          VaultKey key)
{
    const PreferencesStore& preferences = context.preferences();
    const std::optional<QString> deviceId = preferences.getString(QString::fromLatin1(Prefs::kDeviceId));
    const std::optional<QString> masterSalt = preferences.getString(QString::fromLatin1(Prefs::kMasterSalt));
    const std::optional<QString> masterHash = preferences.getString(QString::fromLatin1(Prefs::kMasterHash));
    if (!deviceId || !masterSalt || !masterHash)
        throw AppError(QStringLiteral("Faltan datos de configuración local. Por favor, reinicia la app."));

    ApiService api(context);
    co_await api.registerDevice(token, registrationPayload(*deviceId, *masterSalt, *masterHash,
                                                           primaryDeviceName(operatingSystem), operatingSystem));

    const QString encrypted = CryptoService(&context.random()).encrypt(token, key);
    context.preferences().setString(QString::fromLatin1(Prefs::kApiToken), encrypted);
}

ApiService::TextMap CloudConnectionService::registrationPayload(const QString& deviceId, const QString& masterSalt,
                                                                const QString& verificationHash,
                                                                const QString& deviceName,
                                                                const QString& operatingSystem)
{
    return {
        {QString::fromLatin1(Keys::kDeviceId), deviceId},
        {QString::fromLatin1(Keys::kMasterKeySalt), masterSalt},
        {QString::fromLatin1(Keys::kVerificationHash), verificationHash},
        {QString::fromLatin1(Keys::kDeviceName), deviceName},
        {QString::fromLatin1(Keys::kDeviceOs), operatingSystem},
    };
}

QString CloudConnectionService::primaryDeviceName(const QString& operatingSystem)
{
    return QStringLiteral("Dispositivo Principal (") + operatingSystem + QLatin1Char(')');
}

QString CloudConnectionService::restoredDeviceName(const QString& operatingSystem)
{
    return QStringLiteral("Dispositivo Restaurado (") + operatingSystem + QLatin1Char(')');
}
