#pragma once

#include "utils/ordered_json.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <exception>

class AppContext;

// One exchange of the vault with the cloud, without anything on screen: the home screen decides
// when to run it (one at a time, through SyncRunner), shows progress and reloads its lists.
class SyncService
{
public:
    SyncService() = delete;

    // Lists the local changes since the stored synchronisation time, sends them signed, merges
    // the server's changes and stores its new time. Any failure is thrown (ApiException from the
    // server, AppError for transport, format and database errors); the stored time moves only
    // after a successful merge. Uses nothing but the context after its first wait, so it may
    // outlive the screen that started it.
    static QCoro::Task<> synchronize(AppContext& context, QString apiToken, QString deviceId);

    // The body sent to the sync endpoint, keys in wire order.
    static OrderedJson buildPayload(const QString& lastSyncTimestamp, const QList<OrderedJson>& passwordChanges,
                                    const QList<OrderedJson>& categoryChanges);

    // Whether the error is the server's order to erase this device's data (the 403 "Device has
    // been revoked" reply or error code 3002).
    static bool isRemoteWipeOrder(const std::exception& error);
    static bool isRemoteWipeOrder(const std::exception_ptr& error);
};
