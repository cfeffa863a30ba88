#include "platform/settings_preferences_store.h"

#include "platform/owner_only_file.h"
#include "protocol/errors.h"
#include "utils/console.h"

#include <QFileInfo>

namespace {

// The settings hold the master salt, the verification hash and the encrypted API token: together
// they allow guessing the master password offline, so no other user may read them. The file is
// made owner-only before QSettings writes it (QSettings keeps the mode of a file it replaces), and
// one left wider by an earlier version is narrowed.
void protectSettingsFile(const QString& path)
{
    try {
        ensureOwnerOnlyFolder(QFileInfo(path).absolutePath());
        if (!createOwnerOnlyFile(path))
            narrowFileToOwnerOnly(path);
    } catch (const AppError& error) {
        // Writing the settings will fail too and say so; reading them still works.
        consoleLine(QStringLiteral("No se pudo proteger el archivo de preferencias: ") + error.message());
    }
}

} // namespace

SettingsPreferencesStore::SettingsPreferencesStore()
    : m_settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("VazuziZadaz"),
                 QStringLiteral("VazuziZadaz"))
{
    protectSettingsFile(m_settings.fileName());
    load();
}

SettingsPreferencesStore::SettingsPreferencesStore(const QString& filePath)
    : m_settings(filePath, QSettings::IniFormat)
{
    protectSettingsFile(m_settings.fileName());
    load();
}

void SettingsPreferencesStore::load()
{
    QVariantMap values;
    const QStringList keys = m_settings.allKeys();
    for (const QString& key : keys)
        values.insert(key, m_settings.value(key));
    setLoaded(std::move(values));
}

void SettingsPreferencesStore::persistValue(const QString& key, const QVariant& value)
{
    m_settings.setValue(key, value);
    syncOrThrow();
}

void SettingsPreferencesStore::persistRemoval(const QString& key)
{
    m_settings.remove(key);
    syncOrThrow();
}

void SettingsPreferencesStore::persistClear()
{
    m_settings.clear();
    syncOrThrow();
}

void SettingsPreferencesStore::syncOrThrow()
{
    m_settings.sync();
    if (m_settings.status() != QSettings::NoError)
        throw AppError(QStringLiteral("No se pudieron guardar las preferencias"));
}
