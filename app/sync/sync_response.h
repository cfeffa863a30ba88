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

    // Missing or null keys give "" and empty lists; values of the wrong kind raise AppError.
    static SyncResponse fromJson(const QJsonObject& json);
};
