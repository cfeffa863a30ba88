#pragma once

#include "platform/preferences_store.h"

#include <QSettings>

// Preferences in an INI file in the per-user configuration folder (or the file given).
class SettingsPreferencesStore final : public PreferencesStore
{
public:
    SettingsPreferencesStore();
    explicit SettingsPreferencesStore(const QString& filePath);

private:
    void load();
    void persistValue(const QString& key, const QVariant& value) override;
    void persistRemoval(const QString& key) override;
    void persistClear() override;
    void syncOrThrow();

    QSettings m_settings;
};
