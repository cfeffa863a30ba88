#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <utility>
#include <vector>

// A JSON value whose objects keep their keys in insertion order. Request bodies are signed byte
// for byte, and change records go out with their keys in a fixed order, which QJsonObject (sorted
// keys) cannot give.
class OrderedJson
{
public:
    enum class Type { Null, Bool, Integer, Double, String, Array, Object };
    using Array = std::vector<OrderedJson>;
    using Member = std::pair<QString, OrderedJson>;
    using Object = std::vector<Member>;

    OrderedJson() = default;
    OrderedJson(std::nullptr_t) {}
    OrderedJson(bool value);
    OrderedJson(int value);
    OrderedJson(qint64 value);
    OrderedJson(double value);
    OrderedJson(const QString& value);
    OrderedJson(const char* utf8);
    OrderedJson(Array values);
    OrderedJson(Object members);

    static OrderedJson array() { return OrderedJson(Array{}); }
    static OrderedJson object() { return OrderedJson(Object{}); }
    // Objects come out with QJsonObject's (sorted) key order.
    static OrderedJson fromJsonValue(const QJsonValue& value);

    Type type() const { return m_type; }
    bool isNull() const { return m_type == Type::Null; }
    bool isObject() const { return m_type == Type::Object; }
    bool isArray() const { return m_type == Type::Array; }

    bool toBool() const { return m_bool; }
    qint64 toInteger() const { return m_integer; }
    double toDouble() const { return m_type == Type::Integer ? double(m_integer) : m_double; }
    const QString& toString() const { return m_string; }
    const Array& arrayItems() const { return m_array; }
    const Object& members() const { return m_object; }

    // Object access. insert() replaces a present key in place, else appends.
    void insert(const QString& key, OrderedJson value);
    bool remove(const QString& key);
    bool contains(const QString& key) const { return find(key) != nullptr; }
    const OrderedJson* find(const QString& key) const;
    OrderedJson value(const QString& key) const; // Null when missing

    void append(OrderedJson value); // arrays

    QJsonValue toJsonValue() const;
    // Compact JSON (no spaces), keys in insertion order, UTF-8; only '"', '\\' and control
    // characters are escaped.
    QByteArray toCompactJson() const;

    friend bool operator==(const OrderedJson& a, const OrderedJson& b);

private:
    void write(QByteArray& out) const;

    Type m_type = Type::Null;
    bool m_bool = false;
    qint64 m_integer = 0;
    double m_double = 0;
    QString m_string;
    Array m_array;
    Object m_object;
};
