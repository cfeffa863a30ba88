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

} // namespace PayloadFields
