/*
 * Pins the scoring of the password strength meter through tables of examples. Six points can be
 * earned: one each for reaching 8 and 12 units, and one each for an ASCII lower case letter, an
 * ASCII upper case letter, a digit and a listed symbol. The points set the strength as a fraction
 * of six, and also the label and colour. The first table covers the limits between ratings, the
 * second which characters count as symbols.
 */
#include "utils/password_utils.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TestPasswordUtils : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rating_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("points");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QColor>("colour");
        const QColor red(0xF44336), orange(0xFF9800), blue(0x2196F3), green(0x4CAF50), grey(0x9E9E9E);

        // No input is a case of its own: it scores 0 like the next two rows, but gets an empty
        // label and grey in place of the lowest rating.
        QTest::newRow("empty") << QString() << 0 << QString() << grey;
        QTest::newRow("é alone") << u"é"_s << 0 << u"Muy Débil"_s << red;
        QTest::newRow("space alone") << u" "_s << 0 << u"Muy Débil"_s << red;
        QTest::newRow("one lower") << u"a"_s << 1 << u"Muy Débil"_s << red;
        // One point for lower case and one for length; the next row, a unit shorter, loses the
        // length point and drops a rating.
        QTest::newRow("eight lower") << u"abcdefgh"_s << 2 << u"Débil"_s << orange;
        QTest::newRow("seven lower") << u"abcdefg"_s << 1 << u"Muy Débil"_s << red;
        // Only the length point is earned, as accented letters belong to no class. Eleven units is
        // also the longest that misses the second length point.
        QTest::newRow("eleven non-ASCII letters") << u"ñÑáÉíÓúÜçÇß"_s << 1 << u"Muy Débil"_s << red;
        // Length in UTF-16 code units: six letters and one emoji make eight.
        QTest::newRow("emoji counts two") << u"abcdef😀"_s << 2 << u"Débil"_s << orange;
        QTest::newRow("four emoji reach eight") << u"😀😀😀😀"_s << 1 << u"Muy Débil"_s << red;
        QTest::newRow("three classes short") << u"aB3"_s << 3 << u"Débil"_s << orange;
        // Four points from the classes alone reach "Buena" with no length point.
        QTest::newRow("seven with all four") << u"aB3!xyz"_s << 4 << u"Buena"_s << blue;
        QTest::newRow("eight with all four") << u"aB3!xyzw"_s << 5 << u"Buena"_s << blue;
        QTest::newRow("twelve without symbol") << u"abcDEF123456"_s << 5 << u"Buena"_s << blue;
        QTest::newRow("twelve with all four") << u"abcDEF123456!"_s << 6 << u"Fuerte"_s << green;
        QTest::newRow("exactly twelve all four") << u"abDE12!?xyzw"_s << 6 << u"Fuerte"_s << green;
        // Two points for length and three for classes; '-' and '_' add to the length but not to
        // the symbols.
        QTest::newRow("only hyphen and underscore") << u"abcDEF123-_-"_s << 5 << u"Buena"_s << blue;
        // Guards against Unicode-aware tests such as QChar::isDigit(), which would accept these
        // digits.
        QTest::newRow("fullwidth digits and letters") << u"ａｂｃ１２３ＡＢＣ"_s << 1 << u"Muy Débil"_s << red;
        QTest::newRow("generated, listed symbol") << u"qwerty-asdfgh-zx{Q7c"_s << 6 << u"Fuerte"_s << green;
        QTest::newRow("generated, unlisted symbol") << u"qwerty-asdfgh-zx+Q7c"_s << 5 << u"Buena"_s << blue;
    }
    void rating()
    {
        QFETCH(QString, password);
        QFETCH(int, points);
        QFETCH(QString, label);
        QFETCH(QColor, colour);
        const PasswordAnalysis analysis = PasswordUtils::checkPasswordStrength(password);
        // Dividing by 6.0 matters, since 5 / 6 in integers would be 0.
        QCOMPARE(analysis.strength, points / 6.0);
        QCOMPARE(analysis.label, label);
        QCOMPARE(analysis.colour, colour);
    }

    // Exactly the twenty listed characters earn the symbol point.
    void symbolPoint_data()
    {
        QTest::addColumn<QChar>("symbol");
        QTest::addColumn<bool>("counts");
        for (const QChar c : u"!@#$%^&*(),.?\":{}|<>"_s)
            QTest::addRow("%c", c.toLatin1()) << c << true;
        for (const QChar c : u"-_+=[];/\\'`~ "_s)
            QTest::addRow("%c", c.toLatin1()) << c << false;
        // These rows are named by hand: toLatin1() gives 0 for '€' and the fullwidth mark, which
        // have no Latin-1 form.
        QTest::newRow("¿") << QChar(u'¿') << false;
        QTest::newRow("€") << QChar(u'€') << false;
        QTest::newRow("fullwidth !") << QChar(u'！') << false;
    }
    void symbolPoint()
    {
        QFETCH(QChar, symbol);
        QFETCH(bool, counts);
        // 9 units with lower case: 2 points before the symbol.
        const PasswordAnalysis analysis = PasswordUtils::checkPasswordStrength(u"abcdefgh"_s + symbol);
        // The strength has to tell the cases apart, because 2 and 3 points share the label checked
        // next.
        QCOMPARE(analysis.strength, (counts ? 3 : 2) / 6.0);
        QCOMPARE(analysis.label, u"Débil"_s);
    }
};

// QColor is a plain value type, so the tests need no GUI application object.
QTEST_GUILESS_MAIN(TestPasswordUtils)
#include "tst_password_utils.moc"
