/*
 * Serves typed reads from an in-memory map and passes each change to the subclass's persist hook
 * before the map. Getters give nullopt for a missing key and for an unusable value alike, so
 * defaults are the caller's business.
 */
#include "platform/preferences_store.h"

std::optional<QString> PreferencesStore::getString(const QString& key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.cend() || !it->canConvert<QString>())
        return std::nullopt;
    return it->toString();
}

std::optional<bool> PreferencesStore::getBool(const QString& key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.cend())
        return std::nullopt;
    // QSettings' text backend gives back "true"/"false" as text; accept both forms.
    if (it->typeId() == QMetaType::Bool)
        return it->toBool();
    const QString text = it->toString();
    // The match is exact: "True" or "1" gives nullopt.
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    return std::nullopt;
}

std::optional<int> PreferencesStore::getInt(const QString& key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.cend())
        return std::nullopt;
    bool ok = false;
    // ok tells a stored 0 from text such as "abc", which also converts to 0.
    const int value = it->toInt(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

void PreferencesStore::write(const QString& key, const QVariant& value)
{
    // Persisting comes first: if it throws, reads still give the earlier value.
    persistValue(key, value);
    m_values.insert(key, value);
}

void PreferencesStore::remove(const QString& key)
{
    persistRemoval(key);
    m_values.remove(key);
}

void PreferencesStore::clear()
{
    persistClear();
    m_values.clear();
}
