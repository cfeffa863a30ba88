#pragma once

#include <QJsonObject>
#include <QString>

// Reading the plain fields of a request's JSON payload; each refuses (RequestRefused, 1001) a value
// that a device could not have sent.
namespace PayloadFields {

// A text that is present and not empty.
QString requiredText(const QJsonObject& payload, const char* key);
// A text of at most 512 characters, or a null QString when absent or null.
QString optionalText(const QJsonObject& payload, const char* key);
// A standard base64 text that decodes to at least one byte (a vault's salt or verification hash).
QString base64Text(const QJsonObject& payload, const char* key);
// A whole number of at least `minimum`.
qint64 wholeNumber(const QJsonObject& payload, const char* key, qint64 minimum);
// The protocol a signed body states its sender speaks: 1 when it states none (the first protocol
// had no such key). A version this server does not know is refused: the fields it added would be
// dropped here.
int protocolVersion(const QJsonObject& payload);

} // namespace PayloadFields
