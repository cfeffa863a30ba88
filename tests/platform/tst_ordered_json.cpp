/*
 * Checks that a JSON value type keeps object keys in insertion order and writes exact compact
 * text. One table-driven test compares the written bytes; another feeds such text to Qt's parser
 * and compares the results as Qt values, where key order no longer counts. The last test starts
 * from a parsed Qt object and pins which numbers become integers and which stay doubles.
 */
#include "protocol/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <limits>

using namespace Qt::StringLiterals;

// QTest carries table columns as QVariant, so the type has to be known to the meta-type system for
// addColumn and QFETCH.
Q_DECLARE_METATYPE(OrderedJson)

class TestOrderedJson : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void compactText_data()
    {
        QTest::addColumn<OrderedJson>("value");
        QTest::addColumn<QByteArray>("json");

        OrderedJson change = OrderedJson::object();
        change.insert(u"uuid"_s, "u-1");
        change.insert(u"table"_s, "passwords");
        change.insert(u"is_deleted"_s, false);
        change.insert(u"category_id"_s, nullptr);
        change.insert(u"id"_s, 7);
        QTest::newRow("keys in insertion order")
            << change
            << QByteArray(
                   "{\"uuid\":\"u-1\",\"table\":\"passwords\",\"is_deleted\":false,\"category_id\":null,\"id\":7}");

        // Works on a copy, so `change` stays as it was. Inserting an existing key swaps its value
        // in second place instead of moving it to the end.
        OrderedJson replaced = change;
        replaced.insert(u"table"_s, "categories");
        replaced.remove(u"id"_s);
        QTest::newRow("replacing keeps the place")
            << replaced
            << QByteArray("{\"uuid\":\"u-1\",\"table\":\"categories\",\"is_deleted\":false,\"category_id\":null}");

        QTest::newRow("escapes") << OrderedJson(u"\"\\\b\f\n\r\t\u0001\u001f/"_s)
                                 << QByteArray("\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\"");
        QTest::newRow("non-ASCII as UTF-8") << OrderedJson(u"ñandú 😀 \u2028"_s) << QByteArray("\"ñandú 😀 \u2028\"");
        // The largest qint64 lies far above 2^53: a detour through double would round it to
        // 9223372036854775808 and fail this row.
        QTest::newRow("integers") << OrderedJson(OrderedJson::Array{0, -5, std::numeric_limits<qint64>::max()})
                                  << QByteArray("[0,-5,9223372036854775807]");
        // JSON has no NaN, so it is written as null.
        QTest::newRow("doubles") << OrderedJson(OrderedJson::Array{1.5, -0.25, std::nan("")})
                                 << QByteArray("[1.5,-0.25,null]");
        QTest::newRow("empty containers")
            << OrderedJson(OrderedJson::Object{{u"a"_s, OrderedJson::array()}, {u"b"_s, OrderedJson::object()}})
            << QByteArray("{\"a\":[],\"b\":{}}");
        // A null QString still counts as text and gives a pair of quotes, not null.
        QTest::newRow("empty text") << OrderedJson(QString()) << QByteArray("\"\"");
    }
    void compactText()
    {
        QFETCH(OrderedJson, value);
        QFETCH(QByteArray, json);
        QCOMPARE(value.toCompactJson(), json);
    }

    // Qt's own parser reads the writer's text back to the same value.
    void qtParserReadsItBack()
    {
        OrderedJson row = OrderedJson::object();
        row.insert(u"zeta"_s, u"línea\n\"citada\"\t\\ 😀"_s);
        row.insert(u"alpha"_s, OrderedJson::Array{1, 2.5, true, nullptr, u"\u0007"_s});
        OrderedJson root = OrderedJson::object();
        root.insert(u"changes"_s, OrderedJson::Array{row, row});
        root.insert(u"device_id"_s, "50vtpGG5l9UieNxc2zSYTYkRgtohr85M15D4+9yAx0U=");

        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(root.toCompactJson(), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(QJsonValue(doc.object()), root.toJsonValue());
        QCOMPARE(OrderedJson::fromJsonValue(doc.object()).toJsonValue(), root.toJsonValue());
    }

    void fromJsonValue()
    {
        const QJsonDocument doc = QJsonDocument::fromJson("{\"b\":1,\"a\":[2.0,2.5,9007199254740992]}");
        const OrderedJson value = OrderedJson::fromJsonValue(doc.object());
        // QJsonObject sorts its keys; whole numbers come back as integers while exact.
        QCOMPARE(value.toCompactJson(), QByteArray("{\"a\":[2,2.5,9007199254740992],\"b\":1}"));
        QCOMPARE(value.value(u"a"_s).arrayItems().at(0).type(), OrderedJson::Type::Integer);
        // 2^53 stays a double, since 2^53 + 1 rounds to the same double and the integer meant is
        // no longer certain.
        QCOMPARE(value.value(u"a"_s).arrayItems().at(2).type(), OrderedJson::Type::Double);
        QVERIFY(value.value(u"missing"_s).isNull());
    }
};

QTEST_GUILESS_MAIN(TestOrderedJson)
#include "tst_ordered_json.moc"
