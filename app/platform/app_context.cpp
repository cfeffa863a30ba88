/*
 * Holds the services the application runs on and builds the set used on a real system.
 * systemServices() creates the platform implementations and fills in the default paths and API
 * settings; the constructor then takes ownership of whatever set it is given. Clock and random
 * source are optional, and an empty one falls back to the system's at each access.
 */
#include "platform/app_context.h"

#include "platform/authenticator.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/device_info_provider.h"
#include "platform/file_dialogs.h"
#include "platform/preferences_store.h"
#include "platform/random_source.h"
#include "platform/secure_store.h"
#include "platform/secure_store_keychain.h"
#include "platform/settings_preferences_store.h"
#include "store/database_helper.h"

#include <QDir>
#include <QStandardPaths>

AppContext::AppContext(Services services)
    : m_services(std::move(services))
{
}

// Defaulted here because the includes above complete the service types, which a unique_ptr needs
// in order to delete what it owns.
AppContext::~AppContext() = default;

Clock& AppContext::clock() const
{
    return m_services.clock ? *m_services.clock : systemClock();
}

RandomSource& AppContext::random() const
{
    return m_services.random ? *m_services.random : systemRandom();
}

QUrl AppContext::defaultApiBaseUrl()
{
    // QStringLiteral accepts only a string literal, so the build must define this macro with its
    // quotes.
    return QUrl(QStringLiteral(VZ_API_BASE_URL));
}

QString AppContext::defaultApiCaCertificatePath()
{
    return QStringLiteral(VZ_API_CA_CERT);
}

QString AppContext::defaultDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString AppContext::defaultDatabaseFolder()
{
    // Only joins the path; the folder is not created here.
    return QDir(defaultDataFolder()).filePath(QStringLiteral("databases"));
}

AppContext::Services AppContext::systemServices()
{
    Services services;
    services.preferences = std::make_unique<SettingsPreferencesStore>();
    services.secureStore = std::make_unique<KeychainSecureStore>();
    services.authenticator = createSystemAuthenticator();
    services.deviceInfo = createSystemDeviceInfoProvider();
    services.clipboard = std::make_unique<SystemClipboard>();
    services.database = std::make_unique<DatabaseHelper>(defaultDatabaseFolder());
    services.apiBaseUrl = defaultApiBaseUrl();
    services.apiCaCertificatePath = defaultApiCaCertificatePath();
    return services;
}
