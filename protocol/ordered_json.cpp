#include "protocol/ordered_json.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

OrderedJson::OrderedJson(bool value)
    : m_type(Type::Bool)
    , m_bool(value)
{
}
OrderedJson::OrderedJson(int value)
    : m_type(Type::Integer)
    , m_integer(value)
{
}
OrderedJson::OrderedJson(qint64 value)
    : m_type(Type::Integer)
    , m_integer(value)
{
}
OrderedJson::OrderedJson(double value)
    : m_type(Type::Double)
    , m_double(value)
{
}
OrderedJson::OrderedJson(const QString& value)
    : m_type(Type::String)
    , m_string(value)
{
}
OrderedJson::OrderedJson(const char* utf8)
    : m_type(Type::String)
    , m_string(QString::fromUtf8(utf8))
{
}
OrderedJson::OrderedJson(Array values)
    : m_type(Type::Array)
    , m_array(std::move(values))
{
}
OrderedJson::OrderedJson(Object members)
    : m_type(Type::Object)
    , m_object(std::move(members))
{
}

OrderedJson OrderedJson::fromJsonValue(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return OrderedJson(value.toBool());
    case QJsonValue::Double: {
        const double d = value.toDouble();
        double whole = 0;
        if (std::modf(d, &whole) == 0.0 && std::fabs(d) < 9007199254740992.0)
            return OrderedJson(static_cast<qint64>(d));
        return OrderedJson(d);
    }
    case QJsonValue::String:
        return OrderedJson(value.toString());
    case QJsonValue::Array: {
        Array items;
        const QJsonArray array = value.toArray();
        items.reserve(array.size());
        for (const QJsonValue& item : array)
            items.push_back(fromJsonValue(item));
        return OrderedJson(std::move(items));
    }
    case QJsonValue::Object: {
        Object members;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            members.emplace_back(it.key(), fromJsonValue(it.value()));
        return OrderedJson(std::move(members));
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return {};
}

void OrderedJson::insert(const QString& key, OrderedJson value)
{
    if (m_type != Type::Object) {
        *this = object();
    }
    for (auto& member : m_object) {
        if (member.first == key) {
            member.second = std::move(value);
            return;
        }
    }
    m_object.emplace_back(key, std::move(value));
}

bool OrderedJson::remove(const QString& key)
{
    for (auto it = m_object.begin(); it != m_object.end(); ++it) {
        if (it->first == key) {
            m_object.erase(it);
            return true;
        }
    }
    return false;
}

const OrderedJson* OrderedJson::find(const QString& key) const
{
    for (const auto& member : m_object) {
        if (member.first == key)
            return &member.second;
    }
    return nullptr;
}

OrderedJson OrderedJson::value(const QString& key) const
{
    const OrderedJson* found = find(key);
    return found ? *found : OrderedJson();
}

void OrderedJson::append(OrderedJson value)
{
    if (m_type != Type::Array)
        *this = array();
    m_array.push_back(std::move(value));
}

QJsonValue OrderedJson::toJsonValue() const
{
    switch (m_type) {
    case Type::Null:
        return QJsonValue::Null;
    case Type::Bool:
        return m_bool;
    case Type::Integer:
        return m_integer;
    case Type::Double:
        return m_double;
    case Type::String:
        return m_string;
    case Type::Array: {
        QJsonArray array;
        for (const auto& item : m_array)
            array.append(item.toJsonValue());
        return array;
    }
    case Type::Object: {
        QJsonObject object;
        for (const auto& [key, item] : m_object)
            object.insert(key, item.toJsonValue());
        return object;
    }
    }
    return QJsonValue::Null;
}

namespace {

void writeString(QByteArray& out, const QString& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (byte < 0x20) {
                out.append("\\u00");
                out.append(kHex[byte >> 4]);
                out.append(kHex[byte & 0xf]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

} // namespace

void OrderedJson::write(QByteArray& out) const
{
    switch (m_type) {
    case Type::Null:
        out.append("null");
        break;
    case Type::Bool:
        out.append(m_bool ? "true" : "false");
        break;
    case Type::Integer:
        out.append(QByteArray::number(m_integer));
        break;
    case Type::Double:
        if (!std::isfinite(m_double))
            out.append("null");
        else
            out.append(QByteArray::number(m_double, 'g', 17));
        break;
    case Type::String:
        writeString(out, m_string);
        break;
    case Type::Array: {
        out.append('[');
        bool first = true;
        for (const auto& item : m_array) {
            if (!first)
                out.append(',');
            first = false;
            item.write(out);
        }
        out.append(']');
        break;
    }
    case Type::Object: {
        out.append('{');
        bool first = true;
        for (const auto& [key, item] : m_object) {
            if (!first)
                out.append(',');
            first = false;
            writeString(out, key);
            out.append(':');
            item.write(out);
        }
        out.append('}');
        break;
    }
    }
}

QByteArray OrderedJson::toCompactJson() const
{
    QByteArray out;
    write(out);
    return out;
}

bool operator==(const OrderedJson& a, const OrderedJson& b)
{
    if (a.m_type != b.m_type)
        return false;
    switch (a.m_type) {
    case OrderedJson::Type::Null:
        return true;
    case OrderedJson::Type::Bool:
        return a.m_bool == b.m_bool;
    case OrderedJson::Type::Integer:
        return a.m_integer == b.m_integer;
    case OrderedJson::Type::Double:
        return a.m_double == b.m_double;
    case OrderedJson::Type::String:
        return a.m_string == b.m_string;
    case OrderedJson::Type::Array:
        return a.m_array == b.m_array;
    case OrderedJson::Type::Object:
        return a.m_object == b.m_object;
    }
    return false;
}
