#include "composition/system_services.h"

#include "platform/authenticator.h"
#include "platform/clipboard.h"
#include "platform/device_info_provider.h"
#include "platform/file_dialogs.h"
#include "platform/secure_store.h"
#include "platform/secure_store_keychain.h"
#include "platform/settings_preferences_store.h"
#include "protocol/clock.h"
#include "protocol/random_source.h"
#include "store/database_helper.h"

#include <QDir>
#include <QStandardPaths>

namespace SystemServices {

QUrl apiBaseUrl()
{
    return QUrl(QStringLiteral(VZ_API_BASE_URL));
}

QString apiCaCertificatePath()
{
    return QStringLiteral(VZ_API_CA_CERT);
}

QString dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString databaseFolder()
{
    return QDir(dataFolder()).filePath(QStringLiteral("databases"));
}

AppContext::Services create()
{
    AppContext::Services services;
    services.preferences = std::make_unique<SettingsPreferencesStore>();
    services.secureStore = std::make_unique<KeychainSecureStore>();
    services.authenticator = createSystemAuthenticator();
    services.deviceInfo = createSystemDeviceInfoProvider();
    services.clipboard = std::make_unique<SystemClipboard>();
    // The one place that names the system's clock and random source: everything else takes them
    // from the context.
    services.clock = &systemClock();
    services.random = &systemRandom();
    services.database = std::make_unique<DatabaseHelper>(databaseFolder(), *services.clock, *services.random);
    services.apiBaseUrl = apiBaseUrl();
    services.apiCaCertificatePath = apiCaCertificatePath();
    return services;
}

} // namespace SystemServices
