/*
 * Tests the password generator in two ways. A scripted random source fixes every draw, so one
 * password can be worked out by hand and the order of draws is pinned. Then the system source
 * produces many passwords, whose shape is checked one by one while counters collect which
 * characters and positions came up. The counters go through a chi-square check at the end, and the
 * strength meter must agree with the symbol found in each password.
 */
#include "crypto/password_generator_service.h"
#include "fakes.h"
#include "utils/password_utils.h"

#include <QList>
#include <QSet>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Counters are indexed by place in these strings, so no character may appear twice: indexOf()
// would only ever find the first.
const QString kLower = u"abcdefghijklmnopqrstuvwxyz"_s;
const QString kUpper = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"_s;
const QString kDigits = u"0123456789"_s;
const QString kSymbols = u"!@#$%^&*()_+-=[]{}|;:,.<>?"_s;

// Pearson's statistic of observed counts against a uniform expectation.
double chiSquare(const QList<int>& counts)
{
    // A double, so that the division below keeps its fraction: 20000 over 6 cells expects 3333.33
    // each.
    double total = 0;
    for (int c : counts)
        total += c;
    const double expected = total / counts.size();
    // With ten digits and 20000 draws, 2000 of each are expected. If one came up 2200 times and
    // another 1800, the sum would be 200² / 2000 twice, or 40, which is over the limit of 36 used
    // below.
    double sum = 0;
    for (int c : counts)
        sum += (c - expected) * (c - expected) / expected;
    return sum;
}

} // namespace

class TestPasswordGeneratorService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Draw order: six lower, six lower, three lower, upper, digit, symbol, then the shuffle from
    // the end with bounds 6, 5, 4, 3, 2.
    void drawsAndShuffleInOrder()
    {
        // Each number is an index into its alphabet. The last group starts as hijB2[ and the swaps
        // make it h[jB2i, then B[jh2i, then [Bjh2i; the swaps (4,4) and (2,2) change nothing but
        // still use up a draw.
        ScriptedRandomSource random({0,  1,  2,  3,  4,  5,  // abcdef
                                     25, 24, 23, 22, 21, 20, // zyxwvu
                                     7,  8,  9,  1,  2,  14, // h i j B 2 [
                                     1,  4,  0,  2,  0});    // swaps (5,1) (4,4) (3,0) (2,2) (1,0)
        QCOMPARE(PasswordGeneratorService(random).generatePassword(), u"abcdef-zyxwvu-[Bjh2i"_s);
        // Catches a generator that reaches the same text with fewer draws than scripted.
        QVERIFY(random.exhausted());
    }

    void shapeAndDistribution()
    {
        constexpr int kRuns = 20000;
        PasswordGeneratorService generator(systemRandom());
        QList<int> symbolPosition(6, 0), symbolChoice(kSymbols.size(), 0), lowerChoice(26, 0), upperChoice(26, 0),
            digitChoice(10, 0);
        QSet<QString> seen;
        for (int run = 0; run < kRuns; ++run) {
            const QString password = generator.generatePassword();
            QCOMPARE(password.size(), 20);
            // The separators are checked by position, as the last group may itself contain '-' as
            // its symbol.
            QCOMPARE(password.at(6), u'-');
            QCOMPARE(password.at(13), u'-');
            for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12}) {
                QVERIFY2(kLower.contains(password.at(i)), qPrintable(password));
                ++lowerChoice[kLower.indexOf(password.at(i))];
            }
            int lower = 0, upper = 0, digits = 0, symbols = 0;
            QChar symbol;
            for (int i = 14; i < 20; ++i) {
                const QChar c = password.at(i);
                if (kLower.contains(c)) {
                    ++lower;
                } else if (kUpper.contains(c)) {
                    ++upper;
                    ++upperChoice[kUpper.indexOf(c)];
                } else if (kDigits.contains(c)) {
                    ++digits;
                    ++digitChoice[kDigits.indexOf(c)];
                } else if (kSymbols.contains(c)) {
                    ++symbols;
                    symbol = c;
                    // Exactly one symbol is in the group, so where it lands measures the shuffle:
                    // indexes 14 to 19 become cells 0 to 5.
                    ++symbolPosition[i - 14];
                    ++symbolChoice[kSymbols.indexOf(c)];
                }
            }
            // Must come before the meter check, which relies on symbol having been set.
            QVERIFY2(lower == 3 && upper == 1 && digits == 1 && symbols == 1, qPrintable(password));

            // The strength meter gives it every point but, for seven of the symbols, the symbol one.
            const bool unlisted = QStringView(u"_+-=[];").contains(symbol);
            const PasswordAnalysis analysis = PasswordUtils::checkPasswordStrength(password);
            QCOMPARE(analysis.label, unlisted ? u"Buena"_s : u"Fuerte"_s);
            seen.insert(password);
        }
        // 20000 passwords make about 200 million pairs, against some 9.5e16 choices for the first
        // twelve letters alone, so a repeat points to a broken source.
        QCOMPARE(seen.size(), kRuns);

        // Loose bounds (about one false alarm in 100,000 runs each); a biased draw or shuffle
        // lands far beyond them.
        QVERIFY2(chiSquare(symbolPosition) < 30, qPrintable(QString::number(chiSquare(symbolPosition))));
        // The limit grows with the number of cells: 30 for 6, 36 for 10 and 65 for 26.
        QVERIFY2(chiSquare(symbolChoice) < 65, qPrintable(QString::number(chiSquare(symbolChoice))));
        QVERIFY2(chiSquare(lowerChoice) < 65, qPrintable(QString::number(chiSquare(lowerChoice))));
        QVERIFY2(chiSquare(upperChoice) < 65, qPrintable(QString::number(chiSquare(upperChoice))));
        QVERIFY2(chiSquare(digitChoice) < 36, qPrintable(QString::number(chiSquare(digitChoice))));
    }
};

QTEST_GUILESS_MAIN(TestPasswordGeneratorService)
#include "tst_password_generator_service.moc"
