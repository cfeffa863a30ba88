#include "change_record_codec.h"

#include "protocol/change_record_keys.h"
#include "protocol/ordered_json.h"
#include "protocol/timestamps.h"
#include "request_refused.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <string_view>

using namespace Qt::StringLiterals;
namespace Keys = ChangeRecordKeys;

namespace {

constexpr qsizetype kMaxUuidLength = 128;

class RecordReader
{
public:
    RecordReader(const QJsonValue& value, const char* list, qsizetype index)
        : m_list(list)
        , m_index(index)
    {
        if (!value.isObject())
            fail(u"is not a JSON object"_s);
        m_object = value.toObject();
    }

    [[noreturn]] void fail(const QString& what) const
    {
        throw RequestRefused::invalid(u"%1[%2] %3"_s.arg(QLatin1StringView(m_list)).arg(m_index).arg(what));
    }

    QString requiredText(const char* key) const
    {
        const QJsonValue value = m_object.value(QLatin1StringView(key));
        if (!value.isString())
            fail(u"needs \"%1\" as a text"_s.arg(QLatin1StringView(key)));
        return value.toString();
    }

    bool has(const char* key) const { return m_object.contains(QLatin1StringView(key)); }

    // A text or null; a missing key counts as null.
    OrderedJson optionalText(const char* key) const
    {
        const QJsonValue value = m_object.value(QLatin1StringView(key));
        if (value.isNull() || value.isUndefined())
            return OrderedJson();
        if (!value.isString())
            fail(u"needs \"%1\" as a text or null"_s.arg(QLatin1StringView(key)));
        return OrderedJson(value.toString());
    }

    QString uuid() const
    {
        const QString uuid = requiredText(Keys::kUuid);
        if (uuid.isEmpty() || uuid.size() > kMaxUuidLength)
            fail(u"has an empty or overlong \"uuid\""_s);
        return uuid;
    }

    qint64 updatedUs(const QString& text) const
    {
        const std::optional<qint64> micros = parseIsoTimestampMicros(text);
        if (!micros)
            fail(u"needs \"updated_at\" as an ISO 8601 time"_s);
        return *micros;
    }

    // Entries send a boolean and categories 0 or 1; either form is read here.
    bool deleted() const
    {
        const QJsonValue value = m_object.value(QLatin1StringView(Keys::kIsDeleted));
        if (value.isBool())
            return value.toBool();
        if (value.isDouble() && (value.toDouble() == 0.0 || value.toDouble() == 1.0))
            return value.toDouble() == 1.0;
        if (value.isUndefined() || value.isNull())
            return false;
        fail(u"needs \"is_deleted\" as a boolean, 0 or 1"_s);
    }

private:
    const char* m_list;
    qsizetype m_index;
    QJsonObject m_object;
};

// The part both kinds share: which record, its time, whether it is a deletion.
ChangeRecord identify(const RecordReader& reader, ChangeRecord::Kind kind, QString* updatedAt)
{
    ChangeRecord record;
    record.kind = kind;
    record.uuid = reader.uuid();
    *updatedAt = reader.requiredText(Keys::kUpdatedAt);
    record.updatedUs = reader.updatedUs(*updatedAt);
    record.deleted = reader.deleted();
    return record;
}

// The record as the server keeps it: the keys of its kind in wire order, checked and normalised
// (the uuid and time as identified, a boolean "is_deleted", null for a missing optional text, but
// no "totp" for a missing one).
template <std::size_t N>
QByteArray keptRecord(const RecordReader& reader, const ChangeRecord& record, const QString& updatedAt,
                      const std::array<const char*, N>& keys)
{
    OrderedJson::Object members;
    members.reserve(N);
    for (const char* key : keys) {
        const std::string_view name(key);
        OrderedJson value;
        if (name == Keys::kUuid)
            value = OrderedJson(record.uuid);
        else if (name == Keys::kUpdatedAt)
            value = OrderedJson(updatedAt);
        else if (name == Keys::kIsDeleted)
            value = OrderedJson(record.deleted);
        else if (name == Keys::kTotp && !reader.has(key))
            continue; // left out by a device that does not know the field: it must not become a null
        else if (name == Keys::kTotp || name == Keys::kNotes || name == Keys::kUrl || name == Keys::kCategoryUuid ||
                 name == Keys::kIconName)
            value = reader.optionalText(key);
        else
            value = OrderedJson(reader.requiredText(key));
        members.emplace_back(QString::fromLatin1(key), std::move(value));
    }
    return OrderedJson(std::move(members)).toCompactJson();
}

} // namespace

ChangeRecord ChangeRecordCodec::readEntry(const QJsonValue& value, qsizetype index)
{
    const RecordReader reader(value, Keys::kPasswordChanges, index);
    QString updatedAt;
    ChangeRecord record = identify(reader, ChangeRecord::Kind::Entry, &updatedAt);
    record.payload = keptRecord(reader, record, updatedAt, Keys::kEntryKeys);
    const OrderedJson totp = reader.optionalText(Keys::kTotp);
    record.holdsSecret = totp.type() == OrderedJson::Type::String && !totp.toString().isEmpty();
    return record;
}

ChangeRecord ChangeRecordCodec::readCategory(const QJsonValue& value, qsizetype index)
{
    const RecordReader reader(value, Keys::kCategoryChanges, index);
    QString updatedAt;
    ChangeRecord record = identify(reader, ChangeRecord::Kind::Category, &updatedAt);
    record.payload = keptRecord(reader, record, updatedAt, Keys::kKeptCategoryKeys);
    return record;
}

QByteArray ChangeRecordCodec::withoutTotp(const QByteArray& entryPayload)
{
    // Kept payloads are compact JSON written above, where a quote inside a text is always escaped:
    // this text can only be the key itself, and a payload without it goes out as it is.
    if (!entryPayload.contains(R"("totp":)"))
        return entryPayload;
    const QJsonObject entry = QJsonDocument::fromJson(entryPayload).object();
    OrderedJson::Object members;
    members.reserve(Keys::kEntryKeys.size());
    for (const char* key : Keys::kEntryKeys) {
        const QString name = QString::fromLatin1(key);
        if (std::string_view(key) != Keys::kTotp && entry.contains(name))
            members.emplace_back(name, OrderedJson::fromJsonValue(entry.value(name)));
    }
    return OrderedJson(std::move(members)).toCompactJson();
}
