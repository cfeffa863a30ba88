/*
 * Checks the CSV writer in two ways: against the exact text it must produce, and by reading its
 * output back with the import's reader. The first fixes the quoting and the line breaks; the
 * second shows that writer and reader agree, so a change to either can break these tests.
 */
#include "transfer/csv_reader.h"
#include "transfer/csv_writer.h"

#include <QTest>

using Rows = QList<QStringList>;

class TestCsvWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesRfc4180WithQuotesOnlyWhereNeeded_data();
    void writesRfc4180WithQuotesOnlyWhereNeeded();
    void readerGivesBackWhatWriterWrote_data();
    void readerGivesBackWhatWriterWrote();
};

void TestCsvWriter::writesRfc4180WithQuotesOnlyWhereNeeded_data()
{
    QTest::addColumn<Rows>("rows");
    QTest::addColumn<QString>("text");

    // An empty list and an empty text go together, so no rows means no output at all.
    QTest::newRow("no rows") << Rows{} << QString();
    QTest::newRow("one row has no line break") << Rows{{"site", "url"}} << QStringLiteral("site,url");
    QTest::newRow("CR LF between rows only")
        << Rows{{"a", "b"}, {"c", "d"}, {"e", "f"}} << QStringLiteral("a,b\r\nc,d\r\ne,f");
    QTest::newRow("comma quoted") << Rows{{"a,b", "c"}} << QStringLiteral("\"a,b\",c");
    QTest::newRow("quote doubled") << Rows{{"say \"hi\""}} << QStringLiteral("\"say \"\"hi\"\"\"");
    QTest::newRow("LF quoted") << Rows{{"l1\nl2"}} << QStringLiteral("\"l1\nl2\"");
    QTest::newRow("CR quoted") << Rows{{"l1\rl2"}} << QStringLiteral("\"l1\rl2\"");
    // The writer separates with commas, so a semicolon needs no quotes, and outer blanks are kept
    // as they are.
    QTest::newRow("semicolon and blanks stay bare") << Rows{{" a;b ", "x y"}} << QStringLiteral(" a;b ,x y");
    QTest::newRow("empty cells bare") << Rows{{"a", "", ""}, {"", "b", ""}} << QStringLiteral("a,,\r\n,b,");
    QTest::newRow("numbers as text") << Rows{{"007", "1e5"}} << QStringLiteral("007,1e5");
    QTest::newRow("non-ASCII bare") << Rows{{QStringLiteral("contraseña")}} << QStringLiteral("contraseña");
}

void TestCsvWriter::writesRfc4180WithQuotesOnlyWhereNeeded()
{
    QFETCH(Rows, rows);
    QFETCH(QString, text);
    QCOMPARE(CsvWriter::write(rows), text);
}

void TestCsvWriter::readerGivesBackWhatWriterWrote_data()
{
    QTest::addColumn<Rows>("rows");

    QTest::newRow("plain") << Rows{{"site", "url", "username"}, {"a", "b", "c"}};
    QTest::newRow("every special character") << Rows{{"site", "notes"}, {"x,y", "l1\r\nl2\n\"q\"\r"}, {"\"", ",;"}};
    QTest::newRow("empty rows inside") << Rows{{"h"}, {""}, {"v"}};
    // The last row is written as a lone comma, which keeps it apart from a final line break, so it
    // comes back as two empty cells.
    QTest::newRow("empty last cells") << Rows{{"h", "i"}, {"", ""}};
    // The reader chooses the separator from the first line, "a,b", so the two semicolons in the
    // later row do not sway it.
    QTest::newRow("semicolons in later rows") << Rows{{"a", "b"}, {"1;2;3", "4"}};
}

void TestCsvWriter::readerGivesBackWhatWriterWrote()
{
    QFETCH(Rows, rows);
    QCOMPARE(CsvReader::read(CsvWriter::write(rows)).toLists(), rows);
}

QTEST_GUILESS_MAIN(TestCsvWriter)
#include "tst_csv_writer.moc"
