#pragma once

#include "signed_client.h"

#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

// One device's vault as the sync cares about it, following the program's rules: rows stamped
// with the device's own clock (which the test may set minutes off), changes selected by
// comparing updated_at texts with last_sync_timestamp, and the server's changes merged as the
// vault store merges them (categories first, later updated_at wins, only a JSON true deletes,
// keys that are not columns fail the merge).
class DeviceModel
{
public:
    struct Row
    {
        QJsonObject columns; // the stored columns, category_id as the category's uuid
    };

    DeviceModel(QString deviceId, std::chrono::milliseconds clockOffset = {});

    const QString& deviceId() const { return m_deviceId; }
    QString lastSync() const { return m_lastSync; }
    void setClockOffset(std::chrono::milliseconds offset) { m_clockOffset = offset; }
    // Asks for replies of at most this many records (0: the server's own limit).
    void setPageSize(int records) { m_pageSize = records; }
    // Erases the vault, as a remote wipe does.
    void wipe();

    QString addEntry(const QString& site, const QString& categoryUuid = {});
    void editEntry(const QString& uuid, const QString& site);
    void deleteEntry(const QString& uuid);
    QString addCategory(const QString& name);
    void renameCategory(const QString& uuid, const QString& name);
    void deleteCategory(const QString& uuid);

    // The synchronisation payload of the next run.
    QByteArray payload() const;
    // Merges a reply's changes; throws std::runtime_error when the vault store would refuse them.
    void merge(const QJsonObject& reply);
    // One run: send, merge, keep the new time. Gives the reply; a refusal or a failed merge
    // leaves last_sync_timestamp as it was.
    HttpReply sync(SignedClient& client, const QString& token);

    // Every local write of an entry, in order: what the device changed and when its clock said.
    struct Write
    {
        QString uuid;
        QString site;
        bool deleted = false;
        qint64 updatedUs = 0;
    };
    const QList<Write>& writes() const { return m_writes; }

    const QMap<QString, Row>& entries() const { return m_entries; }
    const QMap<QString, Row>& categories() const { return m_categories; }
    // Live entries as uuid → site, and live categories as uuid → name.
    QMap<QString, QString> liveEntries() const;
    QMap<QString, QString> liveCategories() const;

private:
    QString now() const;
    void logWrite(const QString& uuid);
    struct MergeTable
    {
        const char* name;
        QSet<QString> columns; // what a change may write
        QStringList required;  // the NOT NULL columns an insert needs
    };
    static bool replaces(const MergeTable& layout, const QJsonObject& change, const QJsonObject& stored);
    // One phase of the merge: lookups see the table as it was before the phase, which commits
    // whole or not at all.
    void mergePhase(QMap<QString, Row>& table, const QJsonArray& changes, const MergeTable& layout,
                    const std::function<void(QJsonObject&)>& prepare,
                    const std::function<void(QJsonObject&)>& completeInsert);

    QString m_deviceId;
    std::chrono::milliseconds m_clockOffset;
    QString m_lastSync;
    QMap<QString, Row> m_entries;
    QMap<QString, Row> m_categories;
    QList<Write> m_writes;
    qint64 m_nextCategoryId = 1;
    int m_pageSize = 0;
};
