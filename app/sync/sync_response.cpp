/*
 * Turns the server's JSON answer into a SyncResponse, checking the kind of each value it reads;
 * absent and null values leave the defaults. A wrong kind throws before a response is returned, so
 * the caller does not get a half-filled one.
 */
#include "sync/sync_response.h"

#include "protocol/change_record_keys.h"
#include "protocol/errors.h"

namespace Keys = ChangeRecordKeys;

namespace {

AppError formatError(const QString& detail)
{
    return AppError(QStringLiteral("Respuesta de sincronización con formato no válido: ") + detail);
}

QJsonArray changeList(const QJsonObject& json, const QString& key)
{
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull())
        return {};
    if (!value.isArray())
        throw formatError(QStringLiteral("\"%1\" no es una lista").arg(key));
    const QJsonArray list = value.toArray();
    // The elements are checked here, so code that reads the lists can take each one as an object.
    for (const QJsonValue& item : list) {
        if (!item.isObject())
            throw formatError(QStringLiteral("\"%1\" contiene un elemento que no es un objeto").arg(key));
    }
    return list;
}

} // namespace

SyncResponse SyncResponse::fromJson(const QJsonObject& json)
{
    SyncResponse response;
    const QJsonValue timestamp = json.value(QString::fromLatin1(Keys::kNewSyncTimestamp));
    if (!timestamp.isUndefined() && !timestamp.isNull()) {
        // Qt's toString() gives an empty text for a number, which would look like a missing time;
        // hence the test of the kind.
        if (!timestamp.isString())
            throw formatError(QStringLiteral("\"new_sync_timestamp\" no es un texto"));
        response.newSyncTimestamp = timestamp.toString();
    }
    response.passwordChanges = changeList(json, QString::fromLatin1(Keys::kPasswordChanges));
    response.categoryChanges = changeList(json, QString::fromLatin1(Keys::kCategoryChanges));
    const QJsonValue hasMore = json.value(QString::fromLatin1(Keys::kHasMore));
    // Without the key the answer counts as the last page.
    if (!hasMore.isUndefined() && !hasMore.isNull()) {
        if (!hasMore.isBool())
            throw formatError(QStringLiteral("\"has_more\" no es un valor lógico"));
        response.hasMore = hasMore.toBool();
    }
    return response;
}
