#pragma once

#include <QJsonObject>
#include <QString>

// Which of two versions of one record wins. The later updated_at instant wins; two versions
// stamped with the same instant (two devices whose clocks agree to the millisecond, or one
// version that came back in another form) are ordered by their tie text, the greater winning.
// The sync server and every device apply this same rule, so all of them keep the same version.
namespace ChangeOrder {

enum class Kind { Entry, Category };

// The fields both sides hold of a version, in a fixed order: whether it is a deletion (a deletion
// wins over a live version of the same instant), then the stored texts. Keys that only one side
// keeps (a category's local "id" and "icon_name") take no part. Accepts "is_deleted" as a
// boolean or as 0/1, and a missing or null text as an empty one.
QString tieText(Kind kind, const QJsonObject& record);

// Whether `incoming` replaces `kept`, both being versions of one record.
bool replaces(qint64 incomingUs, const QString& incomingTie, qint64 keptUs, const QString& keptTie);

} // namespace ChangeOrder
