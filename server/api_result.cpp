#include "api_result.h"

#include "protocol/api_protocol.h"
#include "protocol/ordered_json.h"

using namespace Qt::StringLiterals;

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
    const OrderedJson error(OrderedJson::Object{{u"code"_s, OrderedJson(code)}, {u"message"_s, OrderedJson(message)}});
    return json(status, OrderedJson(OrderedJson::Object{{u"error"_s, error}}).toCompactJson());
}

ApiResult ApiResult::revoked()
{
    ApiResult result;
    result.status = 403;
    result.contentType = "text/plain";
    result.body = ApiProtocol::kDeviceRevokedBody;
    return result;
}
