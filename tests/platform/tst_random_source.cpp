/*
 * Tests that numbers below a bound are drawn without bias, and that the system source gives
 * differing bytes. The bias test swaps in a scripted list of draws, so both the result and the
 * number of draws used up can be predicted exactly.
 */
#include "fakes.h"

#include <QTest>

using Values = QList<quint32>;

class TestRandomSource : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // 2^32 = 165191049 * 26 + 22: the 22 highest 32-bit values would favour 0..21, so they are
    // drawn again.
    void uniformRejectsTheBiasedTail_data()
    {
        QTest::addColumn<quint32>("bound");
        QTest::addColumn<Values>("draws");
        QTest::addColumn<quint32>("result");
        QTest::addColumn<int>("used");
        QTest::newRow("first value kept") << 26u << Values{27} << 1u << 1;
        // 165191049 * 26 = 4294967274 is the first value drawn again; one less is kept and leaves
        // 25.
        QTest::newRow("last unbiased value") << 26u << Values{4294967273u} << 25u << 1;
        QTest::newRow("tail rejected twice") << 26u << Values{4294967295u, 4294967274u, 52} << 0u << 3;
        // 2^32 mod 10 is 6, so values from 4294967290 up are drawn again; 4294967289 leaves 9.
        QTest::newRow("bound 10") << 10u << Values{4294967295u, 4294967289u} << 9u << 2;
        QTest::newRow("bound 1") << 1u << Values{4294967295u} << 0u << 1;
        QTest::newRow("power of two never rejects") << 16u << Values{4294967295u} << 15u << 1;
        // 2^32 mod 6 is 4, which puts the first rejected value at exactly 4294967292.
        QTest::newRow("bound 6 tail") << 6u << Values{4294967292u, 4294967291u} << 5u << 2;
    }
    void uniformRejectsTheBiasedTail()
    {
        QFETCH(quint32, bound);
        QFETCH(Values, draws);
        QFETCH(quint32, result);
        QFETCH(int, used);
        ScriptedRandomSource random(std::deque<std::uint32_t>(draws.begin(), draws.end()));
        QCOMPARE(random.uniform(bound), result);
        QCOMPARE(random.draws, used);
    }

    void systemSourceGivesFreshBytes()
    {
        RandomSource& random = systemRandom();
        const QByteArray a = random.bytes(32);
        const QByteArray b = random.bytes(32);
        QCOMPARE(a.size(), 32);
        // Two independent 32-byte draws match with a chance of 2^-256, so equality means a
        // repeating source.
        QVERIFY(a != b);
        QVERIFY(a != QByteArray(32, '\0'));
        QCOMPARE(random.bytes(0).size(), 0);
        for (int i = 0; i < 1000; ++i)
            QVERIFY(random.uniform(7) < 7);
    }
};

QTEST_GUILESS_MAIN(TestRandomSource)
#include "tst_random_source.moc"
