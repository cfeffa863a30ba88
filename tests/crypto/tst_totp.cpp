/*
 * Checks the one-time-code functions from the caller's side: reading a bare secret or an otpauth
 * address, computing codes, the countdown, digit grouping and writing the address back. Apart from
 * grouping, each test starts at Totp::parse, and the Parameters it returns feed code, secondsLeft
 * and toUri, so a parsing mistake also surfaces as a wrong code. The slots ending in _data fill
 * tables, and Qt Test then calls the slot of the same base name once for each row. Times are
 * passed in as plain seconds, so no result depends on the clock.
 */
#include "crypto/totp.h"
#include "protocol/errors.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Qt must know the enum as a metatype before addColumn can store it and QFETCH can read it back.
Q_DECLARE_METATYPE(Totp::Algorithm)

namespace {

// Returns the message of the AppError that parse throws, or a null string when the input is
// accepted. Another kind of exception is not caught here.
QString appErrorOf(const QString& input)
{
    try {
        Totp::parse(input);
    } catch (const AppError& e) {
        return e.message();
    }
    return QString();
}

} // namespace

class TestTotp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // RFC 6238, appendix B: the seeds are the ASCII digits repeated to the digest's length.
    void rfc6238Vectors_data()
    {
        QTest::addColumn<Totp::Algorithm>("algorithm");
        QTest::addColumn<QByteArray>("seed");
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QString>("expected");
        const QByteArray sha1 = "12345678901234567890";
        const QByteArray sha256 = "12345678901234567890123456789012";
        const QByteArray sha512 = "1234567890123456789012345678901234567890123456789012345678901234";
        const struct
        {
            // Has to be 64 bits wide: the last row, 20000000000, does not fit in 32.
            qint64 time;
            // In the order SHA1, SHA256, SHA512, which the indexes 0 to 2 in the loop below rely
            // on.
            const char* codes[3];
        } rows[] = {
            {59, {"94287082", "46119246", "90693936"}},         {1111111109, {"07081804", "68084774", "25091201"}},
            {1111111111, {"14050471", "67062674", "99943326"}}, {1234567890, {"89005924", "91819424", "93441116"}},
            {2000000000, {"69279037", "90698825", "38618901"}}, {20000000000, {"65353130", "77737706", "47863826"}},
        };
        for (const auto& row : rows) {
            // Qt Test turns the C string into a QString here, matching the type of the "expected"
            // column. Algorithm and time together keep each row name unique.
            QTest::addRow("SHA1 %lld", row.time) << Totp::Algorithm::Sha1 << sha1 << row.time << row.codes[0];
            QTest::addRow("SHA256 %lld", row.time) << Totp::Algorithm::Sha256 << sha256 << row.time << row.codes[1];
            QTest::addRow("SHA512 %lld", row.time) << Totp::Algorithm::Sha512 << sha512 << row.time << row.codes[2];
        }
    }
    void rfc6238Vectors()
    {
        QFETCH(Totp::Algorithm, algorithm);
        QFETCH(QByteArray, seed);
        QFETCH(qint64, time);
        QFETCH(QString, expected);
        // Indexed by the enum's numeric value, so this order must follow the declaration order of
        // Totp::Algorithm.
        const char* names[] = {"SHA1", "SHA256", "SHA512"};
        // Through the address a service would give, so parsing and the code are checked together.
        const QString uri = u"otpauth://totp/Ejemplo:ana?secret=%1&algorithm=%2&digits=8&period=30"_s.arg(
            Totp::toBase32(seed), QLatin1StringView(names[int(algorithm)]));
        const Totp::Parameters parameters = Totp::parse(uri);
        QCOMPARE(parameters.algorithm, algorithm);
        QCOMPARE(Totp::code(parameters, time), expected);
        // Six digits are the last six of the same number.
        Totp::Parameters six = parameters;
        six.digits = 6;
        // Leading zeros count: at 1111111109 with SHA1, 07081804 shortens to 081804, not to 81804.
        QCOMPARE(Totp::code(six, time), expected.right(6));
    }

    // The code changes exactly at a multiple of the period, and the countdown says when.
    void periodBoundary()
    {
        // A bare secret takes the defaults SHA1, six digits and 30 seconds, so these codes are the
        // tails of the SHA1 vectors: 94287082 at second 59 gives 287082.
        Totp::Parameters parameters = Totp::parse(Totp::toBase32("12345678901234567890"));
        QCOMPARE(Totp::code(parameters, 59), u"287082"_s);
        // Seconds 60 to 89 all fall in step 2 (60 / 30 and 89 / 30 both round down to 2), while 59
        // is the last second of step 1.
        QCOMPARE(Totp::code(parameters, 60), Totp::code(parameters, 89));
        QVERIFY(Totp::code(parameters, 59) != Totp::code(parameters, 60));
        QCOMPARE(Totp::secondsLeft(parameters, 59), 1);
        // On the boundary itself a full period remains, so the countdown runs from 30 down to 1
        // and does not show 0.
        QCOMPARE(Totp::secondsLeft(parameters, 60), 30);
        QCOMPARE(Totp::secondsLeft(parameters, 89), 1);
        parameters.period = 60;
        // 61 is one second into the step that began at 60, leaving 59.
        QCOMPARE(Totp::secondsLeft(parameters, 61), 59);
        QCOMPARE(Totp::code(parameters, 60), Totp::code(parameters, 119));
        // Before the epoch the steps count down from zero, never repeating step 0's code.
        QCOMPARE(Totp::secondsLeft(parameters, -1), 1);
        // Needs division that rounds down: -1 / 30 belongs to step -1. Plain C++ division
        // truncates to 0 and would give both times the same code.
        QVERIFY(Totp::code(parameters, -1) != Totp::code(parameters, 0));
    }

    void grouping()
    {
        // Both lengths split into two equal halves, three and three or four and four.
        QCOMPARE(Totp::grouped(u"123456"_s), u"123 456"_s);
        QCOMPARE(Totp::grouped(u"12345678"_s), u"1234 5678"_s);
    }

    void accepted_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<Totp::Algorithm>("algorithm");
        QTest::addColumn<int>("digits");
        QTest::addColumn<int>("period");
        QTest::addColumn<QString>("issuer");
        QTest::addColumn<QString>("account");
        // Ten bytes are 80 bits, exactly 16 base32 characters with no padding. The last four bytes
        // are not ASCII, so a secret handled as text would come back altered.
        const QByteArray hello = "Hello!\xde\xad\xbe\xef";
        const QString base32 = Totp::toBase32(hello); // JBSWY3DPEHPK3PXP
        using A = Totp::Algorithm;
        QTest::newRow("bare") << base32 << hello << A::Sha1 << 6 << 30 << QString() << QString();
        QTest::newRow("bare, blanks and lower case")
            << u"  jbsw y3dp\tehpk 3pxp "_s << hello << A::Sha1 << 6 << 30 << QString() << QString();
        // Two bytes are 16 bits and need four characters, padded with "=" to a group of eight.
        QTest::newRow("bare with padding")
            << u"GEZA===="_s << QByteArray("12") << A::Sha1 << 6 << 30 << QString() << QString();
        // A label without a colon is all account: it is percent-decoded (%40 becomes @) and the
        // issuer stays empty.
        QTest::newRow("address, defaults") << u"otpauth://totp/ana%40example.com?secret="_s + base32 << hello << A::Sha1
                                           << 6 << 30 << QString() << u"ana@example.com"_s;
        // The lower-case secret and algorithm name are accepted, and the image parameter, which
        // has no counterpart among the compared fields, does not cause a refusal.
        QTest::newRow("address, everything")
            << u"otpauth://totp/ACME%20Co:ana@example.com?secret=jbakq3syrdoz7pza&issuer=ACME%20Co&algorithm=sha512"
               "&digits=8&period=60&image=https%3A%2F%2Fexample.com%2Fa.png"_s
            << hello << A::Sha512 << 8 << 60 << u"ACME Co"_s << u"ana@example.com"_s;
        // Scheme and type match in any case. The label's prefix is still cut from the account,
        // leaving "ana", even though its issuer is overridden.
        QTest::newRow("issuer parameter wins over the label")
            << u"OTPAUTH://TOTP/Viejo:ana?secret=%1&issuer=Nuevo&algorithm=SHA256"_s.arg(base32) << hello << A::Sha256
            << 6 << 30 << u"Nuevo"_s << u"ana"_s;
        QTest::newRow("no label") << u"otpauth://totp/?secret=%1"_s.arg(base32) << hello << A::Sha1 << 6 << 30
                                  << QString() << QString();
    }
    void accepted()
    {
        QFETCH(QString, input);
        QFETCH(QByteArray, secret);
        QFETCH(Totp::Algorithm, algorithm);
        QFETCH(int, digits);
        QFETCH(int, period);
        QFETCH(QString, issuer);
        QFETCH(QString, account);
        const Totp::Parameters parsed = Totp::parse(input);
        // The stored form reads back to the same parameters.
        const Totp::Parameters again = Totp::parse(Totp::toUri(parsed));
        // The same expectations apply to the first reading and to the one made from the written
        // address, so a field lost by toUri fails on the second pass.
        for (const Totp::Parameters* read : {&parsed, &again}) {
            QCOMPARE(read->secret, secret);
            QCOMPARE(read->algorithm, algorithm);
            QCOMPARE(read->digits, digits);
            QCOMPARE(read->period, period);
            QCOMPARE(read->issuer, issuer);
            QCOMPARE(read->account, account);
        }
        // Writing is stable: another round trip yields the identical address.
        QCOMPARE(Totp::toUri(again), Totp::toUri(parsed));
    }

    void refused_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("message");
        const QString badSecret = u"La clave del código de un solo uso no es válida"_s;
        QTest::newRow("empty") << QString() << badSecret;
        QTest::newRow("blanks") << u"   "_s << badSecret;
        QTest::newRow("not base32") << u"JBCQP8DG3JKA2BEQ"_s << badSecret;
        // Six characters carry 30 bits: three bytes plus six left over, more than one whole
        // character, so no encoder produces this length.
        QTest::newRow("impossible length") << u"JBSWY3D"_s.left(6) << badSecret;
        QTest::newRow("text after padding") << u"GEZA====GEZA"_s << badSecret;
        // Counter-based addresses get a message of their own, unlike the unknown type in the next
        // row.
        QTest::newRow("counter codes") << u"otpauth://hotp/ana?secret=JBFHX9CSUMMI2IFV&counter=1"_s
                                       << u"Los códigos por contador (HOTP) no son compatibles"_s;
        QTest::newRow("other type") << u"otpauth://motp/ana?secret=JBFHX9CSUMMI2IFV"_s
                                    << u"El enlace no es un enlace otpauth://totp/ válido."_s;
        // Some expected texts are only fragments, because refused() looks for them inside the full
        // message.
        QTest::newRow("no secret") << u"otpauth://totp/ana?issuer=X"_s << u"no incluye la clave"_s;
        QTest::newRow("bad secret") << u"otpauth://totp/ana?secret=JB$WY3DP"_s << badSecret;
        QTest::newRow("md5") << u"otpauth://totp/ana?secret=JBFHX9CSUMMI2IFV&algorithm=MD5"_s
                             << u"El algoritmo del código de un solo uso no es compatible"_s;
        QTest::newRow("seven digits") << u"otpauth://totp/ana?secret=JBFHX9CSUMMI2IFV&digits=7"_s
                                      << u"debe tener 6 u 8 cifras"_s;
        // A period of zero could not divide time into steps. Text that is not a number gets the
        // same message.
        QTest::newRow("period 0") << u"otpauth://totp/ana?secret=JBFHX9CSUMMI2IFV&period=0"_s
                                  << u"El periodo del código de un solo uso no es válido"_s;
        QTest::newRow("period text") << u"otpauth://totp/ana?secret=JBFHX9CSUMMI2IFV&period=x"_s
                                     << u"El periodo del código de un solo uso no es válido"_s;
    }
    // An input that is wrongly accepted gives an empty error, which contains none of the expected
    // texts, so the row fails. The last check skips inputs of up to three characters after
    // trimming: a blank one trims to an empty string, which every message contains.
    void refused()
    {
        QFETCH(QString, input);
        QFETCH(QString, message);
        const QString error = appErrorOf(input);
        QVERIFY2(error.contains(message), qPrintable(error));
        // The message never repeats what was typed, which may be most of a secret.
        if (input.trimmed().size() > 3)
            QVERIFY(!error.contains(input.trimmed()));
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestTotp)
#include "tst_totp.moc"
