#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// Persistent key-value settings. Loaded once per process; every read is served from memory,
// every write is saved at once. Writes and clear() throw AppError when the store cannot save.
class PreferencesStore
{
public:
    virtual ~PreferencesStore() = default;

    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<int> getInt(const QString& key) const;
    bool contains(const QString& key) const { return m_values.contains(key); }

    void setString(const QString& key, const QString& value) { write(key, value); }
    void setBool(const QString& key, bool value) { write(key, value); }
    void setInt(const QString& key, int value) { write(key, value); }
    void remove(const QString& key);
    void clear();

protected:
    // Called once by the concrete store with what it loaded.
    void setLoaded(QVariantMap values) { m_values = std::move(values); }

    virtual void persistValue(const QString& key, const QVariant& value) = 0;
    virtual void persistRemoval(const QString& key) = 0;
    virtual void persistClear() = 0;

private:
    void write(const QString& key, const QVariant& value);

    QVariantMap m_values;
};
