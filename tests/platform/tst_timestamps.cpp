/*
 * Checks the conversion between microseconds since the Unix epoch and ISO 8601 text, in both
 * directions. Qt Test runs a slot once for each row of the function with the same name and
 * "_data". The format rows go out through formatUtcTimestamp and back through
 * parseIsoTimestampMicros, so each must survive the round trip; the parse rows cover further
 * spellings that have to be read. The rejected texts must give an empty optional.
 */
#include "protocol/timestamps.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {
// Seconds times a million; the LL suffix makes the product 64 bits wide.
constexpr qint64 kMay1 = 1714552200LL * 1000000; // 2024-05-01T08:30:00Z
}

class TestTimestamps : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void format_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        QTest::newRow("epoch") << qint64(0) << u"1970-01-01T00:00:00.000Z"_s;
        QTest::newRow("milliseconds only") << kMay1 + 250000 << u"2024-05-01T08:30:00.250Z"_s;
        // A remainder below the millisecond turns three fraction digits into six: 250000 gives
        // .250, 250731 gives .250731.
        QTest::newRow("microseconds") << kMay1 + 250731 << u"2024-05-01T08:30:00.250731Z"_s;
        QTest::newRow("one microsecond") << kMay1 + 1 << u"2024-05-01T08:30:00.000001Z"_s;
        // Rounds down, not towards zero: -1 is second -1 plus 999999 microseconds.
        QTest::newRow("before the epoch") << qint64(-1) << u"1969-12-31T23:59:59.999999Z"_s;
        QTest::newRow("leap day") << qint64(951782400LL * 1000000 + 5000) << u"2000-02-29T00:00:00.005Z"_s;
    }
    void format()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        QCOMPARE(formatUtcTimestamp(micros), text);
        const auto parsed = parseIsoTimestampMicros(text);
        QVERIFY(parsed);
        QCOMPARE(*parsed, micros);
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros");
        QTest::newRow("Z") << u"2024-05-01T08:30:00.250Z"_s << kMay1 + 250000;
        QTest::newRow("lower-case z") << u"2024-05-01T08:30:00z"_s << kMay1;
        // The offset is subtracted: 10:30 at +02:00 is 08:30 UTC.
        QTest::newRow("positive offset") << u"2024-05-01T10:30:00.250+02:00"_s << kMay1 + 250000;
        QTest::newRow("offset without colon") << u"2024-05-01T10:30:00+0200"_s << kMay1;
        QTest::newRow("negative hour offset") << u"2024-05-01T03:30:00-05"_s << kMay1;
        QTest::newRow("half-hour offset") << u"2024-05-01T14:00:00+05:30"_s << kMay1;
        // Digits after the sixth are cut off, not rounded: .123456789 gives 123456, not 123457.
        QTest::newRow("nine fraction digits") << u"2024-05-01T08:30:00.123456789Z"_s << kMay1 + 123456;
        QTest::newRow("comma fraction") << u"2024-05-01T08:30:00,5Z"_s << kMay1 + 500000;
        QTest::newRow("space separator") << u"2024-05-01 08:30:00Z"_s << kMay1;
        QTest::newRow("no seconds") << u"2024-05-01T08:30Z"_s << kMay1;
        // Zero is a valid result, so success must be read from the optional, not from the number.
        QTest::newRow("server start") << u"1970-01-01T00:00:00.000Z"_s << qint64(0);
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        const auto parsed = parseIsoTimestampMicros(text);
        QVERIFY(parsed);
        QCOMPARE(*parsed, micros);
    }

    void parseWithoutZoneIsLocalTime()
    {
        // Qt computes the expected value in the machine's own zone, so the test holds wherever it
        // runs.
        const QDateTime local(QDate(2024, 5, 1), QTime(8, 30, 0, 250), Qt::LocalTime);
        const auto parsed = parseIsoTimestampMicros(u"2024-05-01T08:30:00.250"_s);
        QVERIFY(parsed);
        QCOMPARE(*parsed, local.toMSecsSinceEpoch() * 1000);
    }

    void parseRejects_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("date only") << u"2024-05-01"_s;
        QTest::newRow("month 13") << u"2024-13-01T00:00:00Z"_s;
        QTest::newRow("30 February") << u"2024-02-30T00:00:00Z"_s;
        QTest::newRow("hour 24") << u"2024-05-01T24:00:00Z"_s;
        QTest::newRow("trailing text") << u"2024-05-01T08:30:00Zjunk"_s;
        QTest::newRow("zone name") << u"2024-05-01T08:30:00 UTC"_s;
        QTest::newRow("words") << u"ayer"_s;
    }
    void parseRejects()
    {
        QFETCH(QString, text);
        QVERIFY(!parseIsoTimestampMicros(text).has_value());
    }
};

QTEST_GUILESS_MAIN(TestTimestamps)
#include "tst_timestamps.moc"
