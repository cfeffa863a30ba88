#include "api_result.h"

#include "protocol/api_protocol.h"
#include "protocol/change_record_keys.h"
#include "protocol/ordered_json.h"

using namespace Qt::StringLiterals;
namespace Keys = ChangeRecordKeys;

ApiResult ApiResult::json(int status, QByteArray body)
{
    ApiResult result;
    result.status = status;
    result.contentType = "application/json";
    result.body = std::move(body);
    return result;
}

ApiResult ApiResult::error(int status, int code, const QString& message)
{
    const OrderedJson error(OrderedJson::Object{{QString::fromLatin1(Keys::kCode), OrderedJson(code)},
                                                {QString::fromLatin1(Keys::kMessage), OrderedJson(message)}});
    return json(status, OrderedJson(OrderedJson::Object{{QString::fromLatin1(Keys::kError), error}}).toCompactJson());
}

ApiResult ApiResult::revoked()
{
    ApiResult result;
    result.status = 403;
    result.contentType = "text/plain";
    result.body = ApiProtocol::kDeviceRevokedBody;
    return result;
}
