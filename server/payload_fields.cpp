/*
 * Reads single fields out of a request's JSON object and throws RequestRefused::invalid when one
 * has the wrong form. base64Text builds on requiredText and protocolVersion on wholeNumber, so
 * absence and wrong type are judged in one place. Nothing is stored between calls.
 */
#include "payload_fields.h"

#include "protocol/api_protocol.h"
#include "protocol/change_record_keys.h"
#include "request_refused.h"

#include <QJsonValue>

using namespace Qt::StringLiterals;

namespace PayloadFields {

namespace {

constexpr qsizetype kMaxDeviceTextLength = 512;
// Beyond this a JSON number no longer holds every whole number exactly.
constexpr double kMaxExactWholeNumber = 9007199254740992.0; // 2^53

} // namespace

QString requiredText(const QJsonObject& payload, const char* key)
{
    const QJsonValue value = payload.value(QLatin1StringView(key));
    if (!value.isString() || value.toString().isEmpty())
        throw RequestRefused::invalid(u"\"%1\" is missing or not a text"_s.arg(QLatin1StringView(key)));
    return value.toString();
}

QString optionalText(const QJsonObject& payload, const char* key)
{
    const QJsonValue value = payload.value(QLatin1StringView(key));
    if (value.isUndefined() || value.isNull())
        return {};
    // The limit counts UTF-16 units, not bytes. An empty text passes, unlike in requiredText.
    if (!value.isString() || value.toString().size() > kMaxDeviceTextLength)
        throw RequestRefused::invalid(u"\"%1\" is not a text"_s.arg(QLatin1StringView(key)));
    return value.toString();
}

// The vault's salt and hash travel as standard base64 texts; anything else would fix a vault
// that no device can open.
QString base64Text(const QJsonObject& payload, const char* key)
{
    const QString text = requiredText(payload, key);
    // Strict decoding fails at the first character outside the alphabet instead of skipping it.
    // The decoded bytes serve this check only: the caller gets the text as sent.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || (*decoded).isEmpty() || text.size() > kMaxDeviceTextLength)
        throw RequestRefused::invalid(u"\"%1\" is not base64 text"_s.arg(QLatin1StringView(key)));
    return text;
}

qint64 wholeNumber(const QJsonObject& payload, const char* key, qint64 minimum)
{
    const QJsonValue value = payload.value(QLatin1StringView(key));
    const double number = value.toDouble();
    if (!value.isDouble() || number < double(minimum) || number > kMaxExactWholeNumber ||
        number != double(qint64(number)))
        throw RequestRefused::invalid(
            u"\"%1\" is not a whole number of at least %2"_s.arg(QLatin1StringView(key)).arg(minimum));
    return qint64(number);
}

int protocolVersion(const QJsonObject& payload)
{
    const char* key = ChangeRecordKeys::kProtocolVersion;
    if (!payload.contains(QLatin1StringView(key)))
        return 1;
    // A key that is present but null counts as stated, so it is refused here and not read as 1.
    const qint64 version = wholeNumber(payload, key, 1);
    if (version > ApiProtocol::kProtocolVersion)
        throw RequestRefused::invalid(
            u"The server does not know protocol version %1; it speaks up to %2"_s.arg(version).arg(
                ApiProtocol::kProtocolVersion));
    return int(version);
}

} // namespace PayloadFields
