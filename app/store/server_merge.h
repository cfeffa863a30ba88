#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>
#include <vector>

class VaultConnection;
struct MergeTable;
struct ServerChange;

// Merges the server's changes into the vault: each phase (categories, then entries) looks every
// change up first, so every lookup sees the database as it was before the phase, then writes the
// phase's batch in one transaction. Used on the database thread.
class ServerMerge
{
public:
    explicit ServerMerge(VaultConnection& connection);

    void apply(const QJsonArray& entryChanges, const QJsonArray& categoryChanges);

private:
    struct Write
    {
        QString sql;
        QVariantList values;
    };
    std::vector<Write> planPhase(const MergeTable& table, const QJsonArray& changes);
    void commitPhase(const std::vector<Write>& writes);
    Write planWrite(const MergeTable& table, const ServerChange& change, bool insert);
    std::optional<QString> lookupUpdatedAt(const QString& table, const QJsonValue& uuid);
    QVariant lookupCategoryId(const QJsonValue& uuid, QHash<QString, QVariant>& cache);
    QString localTieText(const MergeTable& table, const QString& uuid);

    VaultConnection& m_connection;
    QHash<quint32, QString> m_statements; // by table, kind and columns sent
};
