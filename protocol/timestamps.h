#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// UTC time text as the vault stores and signs it: 2024-05-01T08:30:00.250Z, with three more
// digits of microseconds only when they are not zero (2024-05-01T08:30:00.250731Z).
QString formatUtcTimestamp(qint64 microsecondsSinceEpoch);

// Parses an ISO 8601 time (fractional seconds of any length, "Z", an offset, or no zone: local
// time) into microseconds since the epoch; nullopt when it is not such a time.
std::optional<qint64> parseIsoTimestampMicros(const QString& text);
