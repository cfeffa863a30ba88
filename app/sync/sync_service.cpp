#include "sync/sync_service.h"

#include "context/app_context.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/api_protocol.h"
#include "protocol/change_record_keys.h"
#include "protocol/errors.h"
#include "protocol/timestamps.h"
#include "store/database_helper.h"
#include "sync/api_service.h"

#include <QCoroFuture>

namespace Keys = ChangeRecordKeys;

namespace {

// The epoch (the default) or nothing: the server is to be given everything this device holds.
bool startsOver(const QString& since)
{
    const std::optional<qint64> micros = parseIsoTimestampMicros(since);
    return since.isEmpty() || (micros && *micros <= 0);
}

} // namespace

QCoro::Task<> SyncService::synchronize(AppContext& context, QString apiToken, QString deviceId, std::stop_token stop)
{
    const QString key = QString::fromLatin1(Prefs::kLastSyncTimestamp);
    QString since =
        context.preferences().getString(key).value_or(QString::fromLatin1(Prefs::kDefaultLastSyncTimestamp));

    DatabaseHelper& database = context.database();
    // The server refuses a device on an older key than the account's, before it takes anything.
    const std::optional<KeyRecord> keyRecord = co_await database.readKeyRecord();
    const qint64 generation = keyRecord ? keyRecord->generation : 1;
    if (stop.stop_requested())
        co_return;
    ApiService api(context);
    bool startedOver = false;
    for (;;) {
        if (startsOver(since)) {
            // Once per run: a server that keeps answering the epoch is asked again at the next run.
            if (startedOver)
                break;
            if (stop.stop_requested())
                co_return;
            co_await database.markAllUnsent();
            startedOver = true;
        }
        const LocalChanges local = co_await database.getUnsentChanges(kBatchSize);
        if (stop.stop_requested())
            co_return;
        const SyncResponse response = co_await api.runSync(
            apiToken, deviceId,
            buildPayload(since, local.passwordChanges, local.categoryChanges, kBatchSize, generation));
        // A reply that comes after a stop is dropped whole; an exchange whose merge has begun is
        // finished, so that its merge, its sent marks and its time always go together.
        if (stop.stop_requested())
            co_return;

        // Each exchange is complete in itself: what was merged and sent stays so if the run stops
        // after it, and the next run goes on from there.
        co_await database.applyServerChanges(response.passwordChanges, response.categoryChanges);
        if (local.lastChange > 0)
            co_await database.markSent(local.lastChange);
        context.preferences().setString(key, response.newSyncTimestamp);

        if (!local.more && !response.hasMore)
            break;
        if (stop.stop_requested())
            co_return;
        if (response.hasMore && response.newSyncTimestamp == since && local.lastChange == 0)
            throw AppError(QStringLiteral("El servidor repite la misma página de cambios."));
        since = response.newSyncTimestamp;
    }
}

OrderedJson SyncService::buildPayload(const QString& lastSyncTimestamp, const QList<OrderedJson>& passwordChanges,
                                      const QList<OrderedJson>& categoryChanges, int pageSize, qint64 keyGeneration)
{
    OrderedJson::Object payload{
        {QString::fromLatin1(Keys::kLastSyncTimestamp), lastSyncTimestamp},
        {QString::fromLatin1(Keys::kPasswordChanges),
         OrderedJson::Array(passwordChanges.begin(), passwordChanges.end())},
        {QString::fromLatin1(Keys::kCategoryChanges),
         OrderedJson::Array(categoryChanges.begin(), categoryChanges.end())},
    };
    if (pageSize > 0)
        payload.emplace_back(QString::fromLatin1(Keys::kPageSize), OrderedJson(qint64(pageSize)));
    if (keyGeneration > 0)
        payload.emplace_back(QString::fromLatin1(Keys::kKeyGeneration), OrderedJson(keyGeneration));
    return OrderedJson(std::move(payload));
}

bool SyncService::isRemoteWipeOrder(const std::exception& error)
{
    const auto* api = dynamic_cast<const ApiException*>(&error);
    return api && api->message() == QLatin1String(ApiProtocol::kRemoteWipeCode);
}

bool SyncService::isRemoteWipeOrder(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isRemoteWipeOrder(e);
    } catch (...) {
        return false;
    }
}
