#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The server's answer to a synchronisation: its new synchronisation time and the change records
// this device lacks.
struct SyncResponse
{
    QString newSyncTimestamp;
    QJsonArray passwordChanges;
    QJsonArray categoryChanges;
    // The server holds more changes for this device: ask again with the new time.
    bool hasMore = false;

    // Missing or null keys give "", empty lists and no more pages; values of the wrong kind raise
    // AppError.
    static SyncResponse fromJson(const QJsonObject& json);
};
