#include "protocol/change_order.h"

#include "protocol/change_record_keys.h"

#include <QJsonValue>

#include <array>

namespace Keys = ChangeRecordKeys;

namespace {

constexpr std::array kEntryFields = {Keys::kSite, Keys::kUsername,  Keys::kPassword,    Keys::kNotes,
                                     Keys::kUrl,  Keys::kCreatedAt, Keys::kCategoryUuid};
constexpr std::array kCategoryFields = {Keys::kName, Keys::kCreatedAt};

// A separator no stored text holds (base64, uuids and times are printable ASCII).
constexpr QChar kSeparator = QChar(0x1f);

bool isDeletion(const QJsonValue& value)
{
    return value == QJsonValue(true) || (value.isDouble() && value.toDouble() == 1.0);
}

template <std::size_t N> QString join(const QJsonObject& record, const std::array<const char*, N>& fields)
{
    QString text =
        isDeletion(record.value(QLatin1StringView(Keys::kIsDeleted))) ? QStringLiteral("1") : QStringLiteral("0");
    for (const char* field : fields) {
        text += kSeparator;
        text += record.value(QLatin1StringView(field)).toString();
    }
    return text;
}

} // namespace

QString ChangeOrder::tieText(Kind kind, const QJsonObject& record)
{
    return kind == Kind::Entry ? join(record, kEntryFields) : join(record, kCategoryFields);
}

bool ChangeOrder::replaces(qint64 incomingUs, const QString& incomingTie, qint64 keptUs, const QString& keptTie)
{
    if (incomingUs != keptUs)
        return incomingUs > keptUs;
    return QString::compare(incomingTie, keptTie, Qt::CaseSensitive) > 0;
}
