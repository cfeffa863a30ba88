/*
 * Checks DeviceInfoService from two sides. With a fake provider the tests pin the exact identifier
 * for given device data; with the provider of the running machine they can check only its form and
 * that it repeats. The service is built from a provider and a clock, and the clock supplies the
 * text to hash when the provider fails. Each test captures the console, because a line printed
 * there is what tells the fallback from the normal path.
 */
#include "device/device_info_service.h"
#include "test_context.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TestDeviceInfoService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Expected values are base64(SHA-256(description)) computed outside the program.
    void identifierOfDescription_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("processors");
        QTest::addColumn<qint64>("memory");
        QTest::addColumn<QString>("identifier");
        // The base row; the next four change one value each, so a field left out of the hash would
        // show up. The qint64 cast is needed because QtTest matches the type of each value against
        // its column, and a plain 16384 would be an int.
        QTest::newRow("PC-01") << u"PC-01"_s << 8 << qint64(16384) << u"50vtpGG5l9UieNxc2zSYTYkRgtohr85M15D4+9yAx0U="_s;
        QTest::newRow("joined a domain") << u"PC-01.corp.example"_s << 8 << qint64(16384)
                                         << u"qecuVuqMlyGcm27DPPTgh2tUiW141iKbS7q3ry7yfpI="_s;
        QTest::newRow("renamed") << u"PC-02"_s << 8 << qint64(16384)
                                 << u"/PgDV/ee5Dq3Mxqbo8DfHAPuZaSLfeUCoq9vFOC3bxs="_s;
        QTest::newRow("fewer processors")
            << u"PC-01"_s << 4 << qint64(16384) << u"/EsoLmdDVlcd9ptcxCW1+T91myqs71b4ZY76Om/UWFA="_s;
        QTest::newRow("less memory") << u"PC-01"_s << 8 << qint64(8192)
                                     << u"DhU2wlE0fSvf/9jh1wiRBIV/+xOsoiiO7BjWABR1Prk="_s;
        // Bytes are hashed, not characters, so this row also pins the text encoding used for the
        // name.
        QTest::newRow("non-ASCII name") << u"Ñandú-PC.local"_s << 12 << qint64(32768)
                                        << u"zTKpmkU51fOLQyNJtcqJHB+2QCT8xCIdZO3p4rKv490="_s;
    }
    void identifierOfDescription()
    {
        QFETCH(QString, name);
        QFETCH(int, processors);
        QFETCH(qint64, memory);
        QFETCH(QString, identifier);
        FakeDeviceInfoProvider provider;
        provider.info = {name, processors, memory};
        ConsoleCapture console;
        const DeviceInfoService service(provider, systemClock());
        QCOMPARE(service.getDeviceIdentifier(), identifier);
        // Asked twice because the identifier must not depend on the time of the call while the
        // provider answers.
        QCOMPARE(service.getDeviceIdentifier(), identifier);
        QVERIFY(console.lines().isEmpty());
    }

    void failingProviderFallsBackToTheTime()
    {
        FakeDeviceInfoProvider provider;
        provider.fail = true;
        ManualClock clock;
        // 1714552200250999 µs is cut to 1714552200250 ms; rounding would give ...251 and another
        // hash.
        clock.microseconds = 1714552200250999; // milliseconds are what count
        ConsoleCapture console;
        const DeviceInfoService service(provider, clock);

        // base64(SHA-256("fallback-1714552200250"))
        QCOMPARE(service.getDeviceIdentifier(), u"tpy42ED+QABs5o0Y+uv/Q0dcuxnUgS/rIHwi2AdQlNs="_s);
        // One millisecond more gives ...251, so the second call must differ: the fallback is
        // worked out afresh, not remembered.
        clock.microseconds += 1000;
        QCOMPARE(service.getDeviceIdentifier(), u"rtwO1O4vguNJd6DOMbT4fUMDKSaaCJGbukCD49zaaAU="_s);
        // Expected twice below, since each failing call reports its own error.
        const QString line = u"Error al obtener la información del dispositivo: "
                             u"Exception: proveedor de información no disponible"_s;
        QCOMPARE(console.lines(), QStringList({line, line}));
    }

    // The provider of this machine answers, and answers the same each time.
    void systemProviderGivesAStableIdentifier()
    {
        const auto provider = createSystemDeviceInfoProvider();
        const auto again = createSystemDeviceInfoProvider();
        ConsoleCapture console;
        const QString id = DeviceInfoService(*provider, systemClock()).getDeviceIdentifier();
        // SHA-256 gives 32 bytes, which is ten groups of three and two left over: 11 × 4 = 44
        // base64 characters, the last one a single '='.
        QCOMPARE(id.size(), 44);
        QVERIFY(id.endsWith(u'='));
        QCOMPARE(DeviceInfoService(*again, systemClock()).getDeviceIdentifier(), id);
        // The fallback identifier has the same length and ending, so only the silent console shows
        // that the provider really answered.
        QVERIFY(console.lines().isEmpty());
        const DeviceInformation info = provider->read();
        QVERIFY(!info.computerName.isEmpty());
        QVERIFY(info.logicalProcessors >= 1);
        QVERIFY(info.installedMemoryMiB >= 64);
    }

    void operatingSystemIsTheOneRunning()
    {
        FakeDeviceInfoProvider provider;
        provider.fail = true; // never asked
        ConsoleCapture console;
#if defined(Q_OS_LINUX)
        QCOMPARE(DeviceInfoService(provider, systemClock()).getOperatingSystem(), u"Linux"_s);
#elif defined(Q_OS_WIN)
        QCOMPARE(DeviceInfoService(provider, systemClock()).getOperatingSystem(), u"Windows"_s);
#elif defined(Q_OS_MACOS)
        QCOMPARE(DeviceInfoService(provider, systemClock()).getOperatingSystem(), u"macOS"_s);
#endif
        // A failed read prints a line, so silence here backs up that the provider was left alone.
        QVERIFY(console.lines().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDeviceInfoService)
#include "tst_device_info_service.moc"
