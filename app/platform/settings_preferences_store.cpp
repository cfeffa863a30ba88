#include "platform/settings_preferences_store.h"

#include "utils/errors.h"

SettingsPreferencesStore::SettingsPreferencesStore()
    : m_settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("VazuziZadaz"),
                 QStringLiteral("VazuziZadaz"))
{
    load();
}

SettingsPreferencesStore::SettingsPreferencesStore(const QString& filePath)
    : m_settings(filePath, QSettings::IniFormat)
{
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
