#pragma once

#include "protocol/ordered_json.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <exception>
#include <stop_token>

class AppContext;

// One exchange of the vault with the cloud, without anything on screen: the open vault's
// SyncController runs it (one at a time), and the home screen shows progress and reloads its lists.
class SyncService
{
public:
    SyncService() = delete;

    // Sends the local changes the server has not taken (by the vault's change counter, never by
    // the clock), merges the server's changes and stores its new time, in exchanges of at most
    // kBatchSize records each way until neither side has more. Any failure is thrown (ApiException
    // from the server, AppError for transport, format and database errors); each exchange counts
    // only after its merge succeeded. Uses nothing but the context after its first wait, so it
    // may outlive the screen that started it. Once `stop` is requested (the vault was locked) the
    // run ends quietly before its next write: what the server answers then is dropped.
    static QCoro::Task<> synchronize(AppContext& context, QString apiToken, QString deviceId,
                                     std::stop_token stop = {});

    // Records sent in one request, and asked for in one reply.
    static constexpr int kBatchSize = 1000;

    // The body sent to the sync endpoint, keys in wire order; "page_size" and "key_generation" only
    // when given (> 0).
    static OrderedJson buildPayload(const QString& lastSyncTimestamp, const QList<OrderedJson>& passwordChanges,
                                    const QList<OrderedJson>& categoryChanges, int pageSize = 0,
                                    qint64 keyGeneration = 0);

    // Whether the error is the server's order to erase this device's data (the 403 "Device has
    // been revoked" reply or error code 3002).
    static bool isRemoteWipeOrder(const std::exception& error);
    static bool isRemoteWipeOrder(const std::exception_ptr& error);
};
