/*
 * Pins down the CSV dialect of the import's reader as tables of input text and expected records.
 * One table covers the choice between comma and semicolon, which is made from the first line
 * alone; the other covers how quotes, line ends and empty lines are read with the separator so
 * chosen. The expected values describe a lenient reader: it takes malformed quoting without an
 * error and keeps cells as plain text.
 */
#include "transfer/csv_reader.h"

#include <QTest>

using Records = QList<QStringList>;

class TestCsvReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void choosesSeparatorFromFirstLine_data();
    void choosesSeparatorFromFirstLine();
    void readsDialect_data();
    void readsDialect();
};

void TestCsvReader::choosesSeparatorFromFirstLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QChar>("separator");

    QTest::newRow("commas") << QStringLiteral("site,username,password\na;b;c;d") << QChar(u',');
    // Two semicolons against one comma. The semicolon needs a strict majority: the tie below, one
    // of each, gives the comma.
    QTest::newRow("more semicolons") << QStringLiteral("site;username;password,x\n") << QChar(u';');
    QTest::newRow("tie") << QStringLiteral("a;b,c\n") << QChar(u',');
    QTest::newRow("neither") << QStringLiteral("site\na;b;c") << QChar(u',');
    QTest::newRow("empty text") << QString() << QChar(u',');
    // Quotes are not looked at when counting: the three semicolons inside them outnumber the two
    // commas outside.
    QTest::newRow("quoted parts count") << QStringLiteral("\"a;b;c;\",d,e\n") << QChar(u';');
    // The first line runs to the first LF, even inside quotes.
    QTest::newRow("first line ends at LF in quotes") << QStringLiteral("\"a,\nb;c;d\";e") << QChar(u',');
    // The first line goes on past the CR, so its count is one comma against three semicolons.
    QTest::newRow("CR is not a line end") << QStringLiteral("a,b\r;;;\n") << QChar(u';');
}

void TestCsvReader::choosesSeparatorFromFirstLine()
{
    QFETCH(QString, text);
    QFETCH(QChar, separator);
    QCOMPARE(CsvReader::chooseSeparator(text), separator);
}

void TestCsvReader::readsDialect_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Records>("records");

    const QChar bom(0xFEFF);

    QTest::newRow("plain rows") << QStringLiteral("a,b\nc,d") << Records{{"a", "b"}, {"c", "d"}};
    // The first line has two semicolons and no comma, so the comma in "1,5" is ordinary text.
    QTest::newRow("semicolon file keeps commas in cells")
        << QStringLiteral("a;b;c\n1,5;x;y") << Records{{"a", "b", "c"}, {"1,5", "x", "y"}};
    QTest::newRow("quoted separator") << QStringLiteral("\"a,b\",c") << Records{{"a,b", "c"}};
    // The first line is just "n", without a separator, so the comma is used for the rest.
    QTest::newRow("quoted line break and doubled quotes")
        << QStringLiteral("n\n\"x,\ny \"\"q\"\"\",z") << Records{{"n"}, {"x,\ny \"q\"", "z"}};
    QTest::newRow("quoted CR LF stays in the cell")
        << QStringLiteral("\"l1\r\nl2\",b\r\nc") << Records{{"l1\r\nl2", "b"}, {"c"}};
    QTest::newRow("only a doubled quote") << QStringLiteral("\"\"\"\",x") << Records{{"\"", "x"}};
    QTest::newRow("empty quoted cell") << QStringLiteral("\"\",x") << Records{{"", "x"}};
    // Once a cell has begun with a quote, stray text after a closing quote is read as quoted
    // again. Here the quotes around cd are dropped, and the one after ef ends the cell because a
    // comma follows it.
    QTest::newRow("text after closing quote goes on quoted")
        << QStringLiteral("\"ab\"cd\"ef\",g") << Records{{"abcdef", "g"}};
    // The same rule keeps the comma in "c,d": the cell is quoted again from c on, until the quote
    // that stands before the next comma.
    QTest::newRow("separator after stray text stays in the cell")
        << QStringLiteral("\"ab\"c,d\",e\nf") << Records{{"abc,d", "e"}, {"f"}};
    // A CR after the closing quote ends the record only together with an LF; followed by b it is
    // stray text and stays in the cell.
    QTest::newRow("CR after closing quote is kept") << QStringLiteral("\"a\"\rb\",c") << Records{{"a\rb", "c"}};
    QTest::newRow("quote inside unquoted cell") << QStringLiteral("a\"b,c\"") << Records{{"a\"b", "c\""}};
    QTest::newRow("blank before quote makes it ordinary") << QStringLiteral(" \"a,b\"") << Records{{" \"a", "b\""}};
    QTest::newRow("lone CR is an ordinary character") << QStringLiteral("a\rb,c\rd\r") << Records{{"a\rb", "c\rd\r"}};
    QTest::newRow("CR LF line ends") << QStringLiteral("a,b\r\nc,d\r\n") << Records{{"a", "b"}, {"c", "d"}};
    QTest::newRow("CR LF after quoted last column")
        << QStringLiteral("s,n\r\nx,\"y\"\r\nz,\"w\"\r\n") << Records{{"s", "n"}, {"x", "y"}, {"z", "w"}};
    // An empty line is a record with one empty cell and is not skipped, so record numbers keep
    // step with the lines.
    QTest::newRow("empty line in the middle") << QStringLiteral("a\n\nb") << Records{{"a"}, {""}, {"b"}};
    QTest::newRow("empty line at the start") << QStringLiteral("\na") << Records{{""}, {"a"}};
    QTest::newRow("empty CR LF line") << QStringLiteral("a\r\n\r\nb") << Records{{"a"}, {""}, {"b"}};
    QTest::newRow("final line break adds nothing") << QStringLiteral("a,b\n") << Records{{"a", "b"}};
    // The first break ends "a" and the second ends the empty line; nothing follows the last break,
    // so there is no third record.
    QTest::newRow("empty line before the final break") << QStringLiteral("a\n\n") << Records{{"a"}, {""}};
    QTest::newRow("only a line break") << QStringLiteral("\n") << Records{{""}};
    QTest::newRow("empty text") << QString() << Records{};
    QTest::newRow("trailing separator") << QStringLiteral("a,\nb,") << Records{{"a", ""}, {"b", ""}};
    QTest::newRow("only separators") << QStringLiteral(",,") << Records{{"", "", ""}};
    QTest::newRow("unclosed quote takes the rest") << QStringLiteral("a,\"b\nc,d\n") << Records{{"a", "b\nc,d\n"}};
    QTest::newRow("unclosed quote right at the end") << QStringLiteral("a,\"") << Records{{"a", ""}};
    QTest::newRow("byte-order mark stays before the header")
        << (bom + QStringLiteral("site,username\nx,y"))
        << Records{{bom + QStringLiteral("site"), "username"}, {"x", "y"}};
    // A quote opens a quoted cell only as its very first character. The mark comes before it here,
    // so the quotes stay in the cell as text.
    QTest::newRow("byte-order mark makes a first quote ordinary")
        << (bom + QStringLiteral("\"site\",b")) << Records{{bom + QStringLiteral("\"site\""), "b"}};
    QTest::newRow("numbers stay text") << QStringLiteral("007,1e5,1E+10, 12 ,0x1F,-0")
                                       << Records{{"007", "1e5", "1E+10", " 12 ", "0x1F", "-0"}};
    QTest::newRow("non-ASCII and surrogate pairs")
        << QStringLiteral("contraseña,\"😀,ü\"") << Records{{QStringLiteral("contraseña"), QStringLiteral("😀,ü")}};
}

void TestCsvReader::readsDialect()
{
    QFETCH(QString, text);
    QFETCH(Records, records);
    const CsvTable table = CsvReader::read(text);
    QCOMPARE(table.toLists(), records);
    QCOMPARE(table.recordCount(), records.size());
    // The same table is read again cell by cell. Counts are compared before cells, so a mismatch
    // stops the test before an index goes out of range.
    for (qsizetype i = 0; i < records.size(); ++i) {
        QCOMPARE(table.cellCount(i), records.at(i).size());
        for (qsizetype j = 0; j < records.at(i).size(); ++j)
            QCOMPARE(table.cell(i, j), records.at(i).at(j));
    }
}

QTEST_GUILESS_MAIN(TestCsvReader)
#include "tst_csv_reader.moc"
