/*
 * Imports CSV files with the program's own columns and compares the counters, the messages and the
 * decrypted entries with what each file should give. A slot opens a TestContext, takes a fixture
 * or writes a small file, and waits for importPasswordsFromCsv to finish before it looks into the
 * vault. Database failures are provoked with SQL triggers or by dropping a table, which has to be
 * done before the import starts. Further slots cover the progress signal, a service destroyed in
 * the middle of an import, the open dialog, and one-time code secrets on their way through the
 * export and back.
 */
#include "crypto/totp.h"
#include "store/database_helper.h"
#include "store/entry_decryption_service.h"
#include "test_context.h"
#include "transfer/export_service.h"
#include "transfer/foreign_formats.h"
#include "transfer/import_service.h"
#include "vault_fixture.h"

#include <QCoroFuture>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using Rows = QList<QStringList>;

namespace {
// Starts the message of a failure that ends the whole import. Problems of a single row start with
// "Fila" and its number, and the import goes on.
const QString kUnexpected = QStringLiteral("Ocurrió un error inesperado al procesar el archivo: ");
// Takes the place of an empty site, so that a row with other usable data is not lost.
const QString kSinSitio = QStringLiteral("Importado (sin sitio)");

// The row number counts the header as row 1, so the first record of data is row 2.
QString malformed(int row)
{
    return QStringLiteral("Fila %1: Ignorada por tener un formato incorrecto o columnas faltantes.").arg(row);
}
} // namespace

// The slots share no fields. A trigger or a dropped table affects only the database of the slot
// that asked for it.
class TestImportService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void importsFixture_data();
    void importsFixture();
    void notUtf8EndsWithUnexpectedError_data();
    void notUtf8EndsWithUnexpectedError();
    void missingFileEndsWithUnexpectedError();
    void reusesExistingCategoryAcrossLetterCase_data();
    void reusesExistingCategoryAcrossLetterCase();
    void categoryThatCannotBeCreatedIsRetriedAndEntryKept();
    void entryThatCannotBeStoredIsReported();
    void categoryLookupFailureEndsImport();
    void reportsProgressWithoutBlockingTheEventLoop();
    void finishesAfterTheServiceIsGone();
    void picksCsvFileThroughTheOpenDialog();
    void readsOneTimeCodeSecrets();
};

void TestImportService::importsFixture_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("totalRows");
    QTest::addColumn<int>("successCount");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<Rows>("entries"); // site, url, username, password, notes, category
    QTest::addColumn<QStringList>("categories");

    const QString empty = QStringLiteral("El archivo CSV está completamente vacío.");
    const QString onlyHeader = QStringLiteral("El archivo CSV está vacío o solo contiene la cabecera.");
    const QString minimum =
        QStringLiteral("El archivo CSV debe contener, como mínimo, las columnas: 'site', 'username', 'password'.");
    // Put together from names() as the importer's list should be, so adding a format does not
    // require a new text here.
    const QString formats = QStringLiteral("También se pueden importar las exportaciones de: ") +
                            ForeignCsvFormat::names().join(QStringLiteral("; ")) + u'.';

    // A file of no bytes, one of white space and one with only a byte-order mark count as equally
    // empty. A file that has at least a header gets a different message.
    QTest::newRow("empty file") << "empty.csv" << 0 << 0 << QStringList{empty} << Rows{} << QStringList{};
    QTest::newRow("only white space") << "blank.csv" << 0 << 0 << QStringList{empty} << Rows{} << QStringList{};
    QTest::newRow("only a byte-order mark")
        << "bom_only.csv" << 0 << 0 << QStringList{empty} << Rows{} << QStringList{};
    QTest::newRow("only the header") << "only_header.csv" << 0 << 0 << QStringList{onlyHeader} << Rows{}
                                     << QStringList{};
    // The three rows are counted although none can be imported. The second message is there
    // because a file without the program's own columns might be an export of another program.
    QTest::newRow("username column missing")
        << "missing_username.csv" << 3 << 0 << QStringList{minimum, formats} << Rows{} << QStringList{};
    QTest::newRow("semicolons, capitals and blanks in the header")
        << "semicolon_header.csv" << 1 << 1 << QStringList{} << Rows{{"example.com", "", "ana", "s3cret,x", "", ""}}
        << QStringList{};
    // If the mark were left in the text it would become part of the first column's name, and
    // "site" would not be found. In the next case it would also stand before the opening quote.
    QTest::newRow("byte-order mark before the header")
        << "bom_header.csv" << 1 << 1 << QStringList{} << Rows{{"bom.example", "", "eva", "pw", "", ""}}
        << QStringList{};
    QTest::newRow("byte-order mark before a quoted header cell")
        << "bom_quoted_header.csv" << 1 << 1 << QStringList{} << Rows{{"q.example", "", "ana", "pw", "", ""}}
        << QStringList{};
    QTest::newRow("CR LF line ends and quoted last column")
        << "crlf_quoted.csv" << 2 << 2 << QStringList{}
        << Rows{{"example.com", "https://e.com/?a=1,2", "ana", "pw", "", ""}, {"b.com", "", "bo", "p\"w", "", ""}}
        << QStringList{};
    // Eight rows, of which 3, 4 and 5 are refused, leave five. The values 007 and 1e5 must remain
    // text and not be read as numbers. A password of one blank is kept untrimmed and is enough for
    // its row not to count as empty, even without site and user name.
    QTest::newRow("failure table") << "failure_table.csv" << 8 << 5
                                   << QStringList{malformed(3), malformed(4),
                                                  QStringLiteral("Fila 5: Ignorada por estar completamente vacía.")}
                                   << Rows{{"site1", "", "user1", "p1", "a, b; c\nline \"2\"", "Trabajo"},
                                           {kSinSitio, "", "bob", "007", "n5", "Trabajo"},
                                           {"site6", "", "carol", "1e5", "n6", "Trabajo"},
                                           {kSinSitio, "", "", " ", "n7", ""},
                                           {"site8", "", "dan", "p8", "n8", "Ocio"}}
                                   << QStringList{"Ocio", "Trabajo"};
    // The cells include a quoted comma, a CR LF and a lone CR, and they must come back unchanged:
    // what the export writes, the import has to read without normalising line breaks.
    QTest::newRow("file written by the export") << "export_sample.csv" << 3 << 3 << QStringList{}
                                                << Rows{{QStringLiteral("banco.es"), "https://banco.es", "ana",
                                                         "p,\"1\"", QStringLiteral("línea 1\r\nlínea 2"), "Finanzas"},
                                                        {"correo", "", "bob", "007", "", ""},
                                                        {"foro", "", "", "1e5", "a\rb", "Finanzas"}}
                                                << QStringList{"Finanzas"};
}

void TestImportService::importsFixture()
{
    QFETCH(QString, fixture);
    QFETCH(int, totalRows);
    QFETCH(int, successCount);
    QFETCH(QStringList, errors);
    QFETCH(Rows, entries);
    QFETCH(QStringList, categories);

    TestContext test;
    const VaultKey key = testKey();
    CsvImportService service(test.context());
    const ImportResult result = ::waitFor(service.importPasswordsFromCsv(VaultFixture::csvFixture(fixture), key));

    // Compared before the counters, because a difference in the messages says more about the cause
    // than a wrong number.
    QCOMPARE(result.errors, errors);
    QCOMPARE(result.totalRows, totalRows);
    QCOMPARE(result.successCount, successCount);
    if (result.successCount > 0 || !categories.isEmpty()) {
        QCOMPARE(VaultFixture::entries(test, key), entries);
        QCOMPARE(VaultFixture::categoryNames(test, key), categories);
    }
}

void TestImportService::notUtf8EndsWithUnexpectedError_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The lead byte C3 announces one continuation byte, but 28 is an ordinary parenthesis.
    QTest::newRow("invalid lead") << QByteArray("site,username,password\nx,\xc3\x28,z\n");
    QTest::newRow("stray continuation byte") << QByteArray("site,username,password\n\x80,b,c\n");
    // C0 AF would be a slash written in two bytes instead of one. UTF-8 allows only the shortest
    // form, so a decoder must not accept it as a slash.
    QTest::newRow("overlong slash") << QByteArray("site,username,password\na,\xc0\xaf,c\n");
    // ED A0 80 would decode to U+D800, half of a surrogate pair, which is not a character and is
    // not permitted in UTF-8.
    QTest::newRow("surrogate") << QByteArray("site,username,password\na,\xed\xa0\x80,c\n");
    // F4 90 80 80 would be U+110000, exactly one past the last code point.
    QTest::newRow("beyond U+10FFFF") << QByteArray("site,username,password\na,\xf4\x90\x80\x80,c\n");
    // The file ends after two bytes of a three-byte sequence. Nothing follows that could be wrong,
    // so the decoder has to check for a pending sequence at the end of the input.
    QTest::newRow("cut off at the end") << QByteArray("site,username,password\na,b,\xe2\x82");
    // F1 is ñ in Latin-1 but the start of a four-byte sequence in UTF-8. The literal is split
    // because a hexadecimal escape takes as many digits as it finds, and the "a" that follows
    // would become part of it.
    QTest::newRow("Latin-1 file") << QByteArray("site,username,password\ncontrase\xf1"
                                                "a,b,c\n");
}

void TestImportService::notUtf8EndsWithUnexpectedError()
{
    QFETCH(QByteArray, bytes);
    TestContext test;
    CsvImportService service(test.context());
    const ImportResult result = ::waitFor(
        service.importPasswordsFromCsv(VaultFixture::writeFile(test, QStringLiteral("bad.csv"), bytes), testKey()));
    // One bad byte refuses the whole file, rather than replacing the character, which could change
    // a password unnoticed. It happens before the rows are counted, so totalRows is 0.
    QCOMPARE(result.errors,
             QStringList{kUnexpected + QStringLiteral("Exception: el archivo no es texto UTF-8 válido")});
    QCOMPARE(result.totalRows, 0);
    QCOMPARE(result.successCount, 0);
}

void TestImportService::missingFileEndsWithUnexpectedError()
{
    TestContext test;
    CsvImportService service(test.context());
    const ImportResult result = ::waitFor(
        service.importPasswordsFromCsv(QDir(test.folder()).filePath(QStringLiteral("missing.csv")), testKey()));
    QCOMPARE(result.errors.size(), 1);
    // Only the start is compared, since the rest of the message gives the reason and may vary with
    // the system.
    QVERIFY2(result.errors.first().startsWith(kUnexpected + QStringLiteral("Exception: no se pudo leer el archivo: ")),
             qPrintable(result.errors.first()));
    QCOMPARE(result.totalRows, 0);
}

void TestImportService::reusesExistingCategoryAcrossLetterCase_data()
{
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QString>("first"); // the category cells of two rows
    QTest::addColumn<QString>("second");
    QTest::newRow("capitals and blanks") << QStringLiteral("Personal") << QStringLiteral("personal")
                                         << QStringLiteral(" PERSONAL ");
    // Full case folding: one letter for two, and the Greek sigma's two lower forms.
    QTest::newRow("sharp s") << QStringLiteral("Straße") << QStringLiteral("STRASSE") << QStringLiteral("strasse");
    // Lower case is not enough here. The last letter of "οδος" is ς, while the Σ of the stored
    // name corresponds to σ; only case folding makes the two equal.
    QTest::newRow("final sigma") << QStringLiteral("ΟΔΟΣ") << QStringLiteral("οδος") << QStringLiteral("Οδος");
}

void TestImportService::reusesExistingCategoryAcrossLetterCase()
{
    QFETCH(QString, existing);
    QFETCH(QString, first);
    QFETCH(QString, second);
    TestContext test;
    const VaultKey key = testKey();
    waitFor(test->database().addCategory(existing, key));
    CsvImportService service(test.context());
    // Both cells are passed to one arg() call, which replaces the two places at once. With two
    // chained calls a "%2" within the first cell would be replaced as well.
    const QString csv = QStringLiteral("site,username,password,category\na,u,p,%1\nb,u,p,%2\n").arg(first, second);
    const ImportResult result = ::waitFor(
        service.importPasswordsFromCsv(VaultFixture::writeFile(test, QStringLiteral("c.csv"), csv.toUtf8()), key));
    QCOMPARE(result.errors, QStringList{});
    QCOMPARE(result.successCount, 2);
    // The stored name stays exactly as it was, and neither spelling from the file has produced a
    // second category.
    QCOMPARE(VaultFixture::categoryNames(test, key), QStringList{existing});
    const Rows entries = VaultFixture::entries(test, key);
    QCOMPARE(entries.at(0).at(5), existing);
    QCOMPARE(entries.at(1).at(5), existing);
}

void TestImportService::categoryThatCannotBeCreatedIsRetriedAndEntryKept()
{
    TestContext test;
    const VaultKey key = testKey();
    // Looking up categories still works; only inserting one fails. That separates this case from
    // categoryLookupFailureEndsImport(), where the lookup fails and the import stops.
    VaultFixture::runSql(test, QStringLiteral("CREATE TRIGGER refuse_categories BEFORE INSERT ON categories "
                                              "BEGIN SELECT RAISE(ABORT, 'categorías bloqueadas'); END"));
    CsvImportService service(test.context());
    const ImportResult result = ::waitFor(service.importPasswordsFromCsv(
        VaultFixture::writeFile(test, QStringLiteral("c.csv"),
                                "site,username,password,category\na,u,p, Viajes \nb,u,p,VIAJES\nc,u,p,\n"),
        key));
    // Both cells mean the same category, and still row 3 has a message of its own: a failed
    // creation must not be remembered as if the category existed. Each message shows the cell as
    // written, without the blanks around it.
    QCOMPARE(result.errors, (QStringList{QStringLiteral("Fila 2: No se pudo crear la categoría 'Viajes'."),
                                         QStringLiteral("Fila 3: No se pudo crear la categoría 'VIAJES'.")}));
    QCOMPARE(result.totalRows, 3);
    // A category that cannot be created costs an entry only its category. Row 4 names none and
    // therefore has no message.
    QCOMPARE(result.successCount, 3);
    QCOMPARE(VaultFixture::entries(test, key),
             (Rows{{"a", "", "u", "p", "", ""}, {"b", "", "u", "p", "", ""}, {"c", "", "u", "p", "", ""}}));
}

void TestImportService::entryThatCannotBeStoredIsReported()
{
    TestContext test;
    const VaultKey key = testKey();
    // Refuses an entry only while exactly one is stored and no category exists. Row a finds none
    // stored and passes, and row b finds one and is refused. Row c also finds one, but its
    // category Nueva has been created by then, so it passes. The test depends on a category being
    // written before its entry, and on b being saved before c's category is created.
    VaultFixture::runSql(test, QStringLiteral("CREATE TRIGGER refuse_second BEFORE INSERT ON passwords "
                                              "WHEN (SELECT count(*) FROM passwords) = 1 "
                                              "AND NOT EXISTS (SELECT 1 FROM categories) "
                                              "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END"));
    CsvImportService service(test.context());
    const ImportResult result = ::waitFor(service.importPasswordsFromCsv(
        VaultFixture::writeFile(test, QStringLiteral("c.csv"),
                                "site,username,password,category\na,u,p,\nb,u,p,\n,,,\nc,u,p,Nueva\n"),
        key));
    // Messages keep file order although later rows are read while the failed save is still running.
    QCOMPARE(result.errors.size(), 2);
    const QString& message = result.errors.first();
    // The start is the importer's text and the end comes from the trigger. What the database layer
    // puts between them is left open.
    QVERIFY2(message.startsWith(QStringLiteral("Fila 3: Error al guardar en la base de datos: Exception: ")),
             qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("disco lleno")), qPrintable(message));
    QCOMPARE(result.errors.at(1), QStringLiteral("Fila 4: Ignorada por estar completamente vacía."));
    // The row of three commas counts as a row, although it is skipped.
    QCOMPARE(result.totalRows, 4);
    QCOMPARE(result.successCount, 2);
    QCOMPARE(VaultFixture::entries(test, key), (Rows{{"a", "", "u", "p", "", ""}, {"c", "", "u", "p", "", "Nueva"}}));
}

void TestImportService::categoryLookupFailureEndsImport()
{
    TestContext test;
    VaultFixture::runSql(test, QStringLiteral("DROP TABLE categories"));
    CsvImportService service(test.context());
    const ImportResult result = ::waitFor(service.importPasswordsFromCsv(
        VaultFixture::writeFile(test, QStringLiteral("c.csv"), "site,username,password\na,u,p\nb,u,p\n"), testKey()));
    // One message for the file, not one for each row: if the categories cannot be read, no later
    // row can do better. The two rows were already counted, unlike in the cases where the file
    // itself cannot be read.
    QCOMPARE(result.errors.size(), 1);
    QVERIFY2(result.errors.first().startsWith(kUnexpected + QStringLiteral("Exception: ")),
             qPrintable(result.errors.first()));
    QCOMPARE(result.totalRows, 2);
    QCOMPARE(result.successCount, 0);
}

void TestImportService::reportsProgressWithoutBlockingTheEventLoop()
{
    constexpr int rows = 200;
    QByteArray csv = "site,username,password\n";
    for (int i = 0; i < rows; ++i)
        csv += "site" + QByteArray::number(i) + ",user,pw\n";
    csv += "\n"; // one more record, skipped: progress counts it too

    TestContext test;
    CsvImportService service(test.context());
    // Has to be connected before the import starts, otherwise the first signal, with 0 rows done,
    // could be missed.
    QSignalSpy progress(&service, &CsvImportService::progressChanged);
    // A timer that can only fire while the import waits: the interface thread is never held.
    int ticks = 0;
    // An interval of 0 fires on each pass through the event loop. The timer is declared after the
    // counter its lambda refers to, so it is destroyed first.
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(0);
    const ImportResult result = ::waitFor(
        service.importPasswordsFromCsv(VaultFixture::writeFile(test, QStringLiteral("big.csv"), csv), testKey()));
    ticker.stop();

    QCOMPARE(result.successCount, rows);
    QCOMPARE(result.totalRows, rows + 1);
    // One signal at the start and one after each record: 200 rows and the empty one make 201
    // records, hence 202 signals. They run from 0 of 201 to 201 of 201 in steps of one, which the
    // loop below checks.
    QCOMPARE(progress.size(), rows + 2);
    for (int i = 0; i < progress.size(); ++i)
        QCOMPARE(progress.at(i), (QVariantList{i, rows + 1}));
    QVERIFY(ticks > 0);
}

void TestImportService::finishesAfterTheServiceIsGone()
{
    TestContext test;
    const VaultKey key = testKey();
    // Held by pointer so that it can be destroyed while its task is still running. The context and
    // the key stay alive until the end of the slot.
    auto service = std::make_unique<CsvImportService>(test.context());
    auto task = service->importPasswordsFromCsv(
        VaultFixture::writeFile(test, QStringLiteral("c.csv"), "site,username,password,category\na,u,p,X\nb,u,p,x\n"),
        key);
    // From here on the task must not reach anything through the service, neither its members nor
    // its signal. What it still needs has to be held by the task itself.
    service.reset(); // the screen was closed while the file was being read
    const ImportResult result = ::waitFor(std::move(task));
    QCOMPARE(result.successCount, 2);
    // X and x are one category. It did not exist before, so the spelling of the first row is the
    // one that is kept.
    QCOMPARE(VaultFixture::entries(test, key), (Rows{{"a", "", "u", "p", "", "X"}, {"b", "", "u", "p", "", "X"}}));
}

void TestImportService::picksCsvFileThroughTheOpenDialog()
{
    TestContext test;
    CsvImportService service(test.context());
    // The answers are used in order: the first call returns a path, and the second finds no value,
    // as when the dialog is cancelled. The path need not exist, because picking a file does not
    // open it.
    test.fileDialogs->openAnswers = {QStringLiteral("/tmp/x/pass.csv"), std::nullopt};
    QCOMPARE(service.pickCsvFile(), std::optional<QString>(QStringLiteral("/tmp/x/pass.csv")));
    QCOMPARE(service.pickCsvFile(), std::optional<QString>());
    QCOMPARE(test.fileDialogs->openCalls.size(), 2);
    QCOMPARE(test.fileDialogs->openCalls.first().title, QString());
    // Both kinds of file are offered through one string separated by a blank, since exports of
    // other programs can be JSON.
    QCOMPARE(test.fileDialogs->openCalls.first().extension, QStringLiteral("csv json"));
}

// The column "totp" of our own export: a secret is stored in its canonical form, a blank cell
// means none, and a cell that is no secret leaves its row out with the reason. What the export
// writes comes back the same.
void TestImportService::readsOneTimeCodeSecrets()
{
    TestContext test;
    const VaultKey key = testKey();
    // Worked out with Totp instead of written as text, so the test asks for the same form that
    // parsing and writing give and does not fix its details. The cell in the file is the same
    // secret in lower case and with blanks.
    const QString canonical = Totp::toUri(Totp::parse(QStringLiteral("JBFHX9CSUMMI2IFV")));
    const QString file =
        VaultFixture::writeFile(test, QStringLiteral("con-codigos.csv"),
                                "site,url,username,password,notes,category,totp\r\n"
                                "banco,,ana,pw1,,,jbsw y3dp ehpk 3pxp\r\n"
                                "correo,,ana,pw2,,,\r\n"
                                "foro,,ana,pw3,,,otpauth://hotp/foro?secret=JBFHX9CSUMMI2IFV&counter=2\r\n"
                                "tienda,,ana,pw4,,,no-es-una-clave\r\n");
    CsvImportService service(test.context());
    const ImportResult result = ::waitFor(service.importPasswordsFromCsv(file, key));
    // Rows 2 and 3 are stored, the second of them without a secret. Row 4 holds a counter-based
    // code and row 5 no secret at all, so both are left out. Files of other programs are treated
    // differently: there the entry is kept and the code goes to its notes.
    QCOMPARE(result.totalRows, 4);
    QCOMPARE(result.successCount, 2);
    QCOMPARE(result.errors.size(), 2);
    QVERIFY2(result.errors.at(0).startsWith(QStringLiteral("Fila 4: Ignorada por tener un código de un solo uso no "
                                                           "válido. Los códigos por contador (HOTP)")),
             qPrintable(result.errors.at(0)));
    QVERIFY2(result.errors.at(1).startsWith(QStringLiteral("Fila 5: Ignorada por tener un código de un solo uso no "
                                                           "válido. La clave")),
             qPrintable(result.errors.at(1)));
    // A message never repeats the cell.
    QVERIFY(!result.errors.join(QString()).contains(QStringLiteral("no-es-una-clave")));

    QMap<QString, QString> secrets;
    for (const Record& record : ::waitFor(test->database().getAllPasswords())) {
        const Record plain = EntryDecryptionService::decryptPasswordEntry(record, key);
        secrets.insert(plain.value(QStringLiteral("site")).toString(), plain.value(QStringLiteral("totp")).toString());
    }
    // The keys of a QMap come sorted, so this comparison does not depend on the order of the
    // entries. It also shows that foro and tienda were not stored without their codes.
    QCOMPARE(secrets.keys(), (QStringList{QStringLiteral("banco"), QStringLiteral("correo")}));
    QCOMPARE(secrets.value(QStringLiteral("banco")), canonical);
    QCOMPARE(secrets.value(QStringLiteral("correo")), QString());

    // Exported, then imported into another vault, the secret arrives as it was.
    const QString csv = ::waitFor(ExportService(test.context()).createCsvExport(key));
    // After the password come the empty notes and category, then the secret. It is expected
    // without quotes, so the canonical form must contain no character that CSV would have to
    // quote.
    QVERIFY2(csv.contains(QStringLiteral("banco,,ana,pw1,,,") + canonical), qPrintable(csv));
    // An empty vault of its own, so the two entries counted below can only come from the exported
    // file.
    TestContext other;
    const QString exported = VaultFixture::writeFile(other, QStringLiteral("exportado.csv"), csv.toUtf8());
    const ImportResult again = ::waitFor(CsvImportService(other.context()).importPasswordsFromCsv(exported, key));
    QCOMPARE(again.successCount, 2);
    for (const Record& record : ::waitFor(other->database().getAllPasswords())) {
        const Record plain = EntryDecryptionService::decryptPasswordEntry(record, key);
        // Compares with what the first vault held, by site. An entry without a secret is checked
        // as well: the empty cell must come back empty.
        QCOMPARE(plain.value(QStringLiteral("totp")).toString(),
                 secrets.value(plain.value(QStringLiteral("site")).toString()));
    }
}

// The slots await their results and one uses a timer, so an event loop is needed, but no windows;
// the open dialog is replaced by prepared answers.
QTEST_GUILESS_MAIN(TestImportService)
#include "tst_import_service.moc"
