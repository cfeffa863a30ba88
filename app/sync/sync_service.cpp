#include "sync/sync_service.h"

#include "platform/app_context.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "store/database_helper.h"
#include "sync/api_protocol.h"
#include "sync/api_service.h"
#include "utils/errors.h"

#include <QCoroFuture>

QCoro::Task<> SyncService::synchronize(AppContext& context, QString apiToken, QString deviceId)
{
    const QString since = context.preferences()
                              .getString(QString::fromLatin1(Prefs::kLastSyncTimestamp))
                              .value_or(QString::fromLatin1(Prefs::kDefaultLastSyncTimestamp));

    DatabaseHelper& database = context.database();
    QFuture<QList<OrderedJson>> passwordChanges = database.getPasswordChangesSince(since);
    QFuture<QList<OrderedJson>> categoryChanges = database.getCategoryChangesSince(since);
    const QList<OrderedJson> localPasswordChanges = co_await passwordChanges;
    const QList<OrderedJson> localCategoryChanges = co_await categoryChanges;

    ApiService api(context);
    const SyncResponse response = co_await api.runSync(std::move(apiToken), std::move(deviceId),
                                                       buildPayload(since, localPasswordChanges, localCategoryChanges));

    co_await database.applyServerChanges(response.passwordChanges, response.categoryChanges);
    context.preferences().setString(QString::fromLatin1(Prefs::kLastSyncTimestamp), response.newSyncTimestamp);
}

OrderedJson SyncService::buildPayload(const QString& lastSyncTimestamp, const QList<OrderedJson>& passwordChanges,
                                      const QList<OrderedJson>& categoryChanges)
{
    return OrderedJson(OrderedJson::Object{
        {QStringLiteral("last_sync_timestamp"), lastSyncTimestamp},
        {QStringLiteral("password_changes"), OrderedJson::Array(passwordChanges.begin(), passwordChanges.end())},
        {QStringLiteral("category_changes"), OrderedJson::Array(categoryChanges.begin(), categoryChanges.end())},
    });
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
