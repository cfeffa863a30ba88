/*
 * Tests the export from the encrypted vault to a CSV text and from there to a file, and ends with
 * a full round trip through the import. Tests fill a vault with readable rows, which are stored
 * under a key, and compare the text the service creates or the bytes and permissions of the file
 * it saves. Creating the text and saving it are separate calls, so their failures are tested
 * apart. The file dialog is scripted: its answers must be set before the save that uses them.
 */
#include "protocol/errors.h"
#include "store/database_helper.h"
#include "test_context.h"
#include "test_files.h"
#include "transfer/export_service.h"
#include "transfer/import_service.h"
#include "vault_fixture.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>

using Rows = QList<QStringList>;

namespace {
// The totp column comes last and is empty in the rows expected here, so each of those rows ends
// with a comma.
const QString kHeader = QStringLiteral("site,url,username,password,notes,category,totp");

// Stores rows given as [site, url, username, password, notes, category name]; equal category names
// share one category.
void fillVault(TestContext& test, const VaultKey& key, const Rows& rows)
{
    // Ids by category name. For two rows in "Ocio, viajes" the category is added once and its id
    // is used twice.
    QHash<QString, qint64> categories;
    // A row must have six cells, as they are read by index without a check on the length.
    for (const QStringList& row : rows) {
        QVariantMap values{
            {"site", row[0]}, {"url", row[1]}, {"username", row[2]}, {"password", row[3]}, {"notes", row[4]}};
        // An empty name leaves category_id out of the values, so the entry is stored without a
        // category.
        if (!row[5].isEmpty()) {
            if (!categories.contains(row[5]))
                categories.insert(row[5], waitFor(test->database().addCategory(row[5], key)));
            values.insert(QStringLiteral("category_id"), categories.value(row[5]));
        }
        // One insert is awaited before the next starts, so the entries are stored in the order
        // given, which the expected texts in createsCsvText follow.
        waitFor(test->database().addPassword(values, key));
    }
}

} // namespace

class TestExportService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void createsCsvText_data();
    void createsCsvText();
    void leavesOutDeletedAndKeepsGoingOnBadFields();
    void failsWhenTheVaultCannotBeRead();
    void savesExactBytesReadableByOwnerOnly();
    void narrowsReplacedFileToOwnerOnly();
    void cancelledSaveWritesNothing();
    void failedWriteIsReportedOnConsole();
    void exportThenImportGivesBackTheVault();
};

void TestExportService::createsCsvText_data()
{
    QTest::addColumn<Rows>("vault");
    QTest::addColumn<QString>("csv");

    QTest::newRow("empty vault: header only, no line break") << Rows{} << kHeader;
    // In the second row the empty url gives two commas after b.com, and the empty notes, category
    // and totp give three after pw2.
    QTest::newRow("two entries: CR LF between rows, none at the end")
        << Rows{{"a.com", "https://a.com", "ana", "pw1", "n", "Trabajo"}, {"b.com", "", "bo", "pw2", "", ""}}
        << kHeader + QStringLiteral("\r\na.com,https://a.com,ana,pw1,n,Trabajo,\r\nb.com,,bo,pw2,,,");
    // Comma, LF, double quote and CR each force quotes in one row. The last row has a semicolon
    // and single quotes, which do not.
    QTest::newRow("quotes only where needed")
        << Rows{{"s", "", "u", "p", "uno, dos", ""},
                {"s", "", "u", "p", "l1\nl2", ""},
                {"s", "", "u", "p", "di \"hola\"", ""},
                {"s", "", "u", "p", "a\rb", ""},
                {"s", "", "u", "p", "uno; dos 'tres'", ""}}
        << kHeader +
               QStringLiteral("\r\ns,,u,p,\"uno, dos\",,\r\ns,,u,p,\"l1\nl2\",,\r\ns,,u,p,\"di \"\"hola\"\"\",,") +
               QStringLiteral("\r\ns,,u,p,\"a\rb\",,\r\ns,,u,p,uno; dos 'tres',,");
    QTest::newRow("category names decrypted and quoted when needed")
        << Rows{{"s", "", "u", "p", "", "Ocio, viajes"}, {"t", "", "v", "q", "", "Ocio, viajes"}}
        << kHeader + QStringLiteral("\r\ns,,u,p,,\"Ocio, viajes\",\r\nt,,v,q,,\"Ocio, viajes\",");
}

void TestExportService::createsCsvText()
{
    QFETCH(Rows, vault);
    QFETCH(QString, csv);
    TestContext test;
    const VaultKey key = testKey();
    fillVault(test, key, vault);
    ExportService service(test.context());
    QCOMPARE(::waitFor(service.createCsvExport(key)), csv);
}

void TestExportService::leavesOutDeletedAndKeepsGoingOnBadFields()
{
    TestContext test;
    const VaultKey key = testKey();
    fillVault(test, key,
              {{"kept", "", "u", "p", "", "Borrada"}, {"gone", "", "u", "p", "", ""}, {"odd", "", "u", "p", "", ""}});
    // Just one of the three rows names a category, so the first one returned is "Borrada".
    const qint64 category = waitFor(test->database().getAllCategories()).first().value("id").toLongLong();
    waitFor(test->database().deleteCategory(category));
    RecordList entries = waitFor(test->database().getAllPasswords());
    for (const Record& entry : entries) {
        // Sites are stored encrypted, so a row can be recognised only by decrypting its site with
        // the key of the vault.
        const QString site = CryptoService().decrypt(entry.value("site").toString(), key);
        const QString id = entry.value("id").toString();
        if (site == u"gone")
            waitFor(test->database().deletePassword(id.toLongLong()));
        // Plain SQL puts in a username that is not encrypted text, and a null url. The export must
        // put an error text in the place of the first, leave the second empty and still write the
        // row's password.
        if (site == u"odd")
            VaultFixture::runSql(test, QStringLiteral("UPDATE passwords SET username = 'garbled', url = NULL "
                                                      "WHERE id = ") +
                                           id);
    }

    ConsoleCapture console;
    ExportService service(test.context());
    const QString csv = ::waitFor(service.createCsvExport(key));
    const QStringList rows = csv.split(QStringLiteral("\r\n"));
    // The header, "kept" and "odd"; the deleted entry "gone" has no row. The two rows are then
    // looked up by content, so their order does not matter.
    QCOMPARE(rows.size(), 3);
    QVERIFY(rows.contains(QStringLiteral("kept,,u,p,,,"))); // its category is deleted
    QVERIFY(rows.contains(QStringLiteral("odd,,Error: no se pudo descifrar,p,,,")));
}

void TestExportService::failsWhenTheVaultCannotBeRead()
{
    TestContext test;
    const VaultKey key = testKey();
    fillVault(test, key, {{"s", "", "u", "p", "", ""}});
    VaultFixture::runSql(test, QStringLiteral("DROP TABLE passwords"));
    ExportService service(test.context());
    try {
        ::waitFor(service.createCsvExport(key));
        // Reached only if nothing was thrown. Unlike one damaged field, which is exported as an
        // error text, a table that cannot be read must stop the whole export.
        QFAIL("export of an unreadable vault succeeded");
    } catch (const AppError& error) {
        QVERIFY2(errorText(error).startsWith(QStringLiteral("Exception: ")), qPrintable(errorText(error)));
    }
}

void TestExportService::savesExactBytesReadableByOwnerOnly()
{
    TestContext test;
    const QString path = QDir(test.folder()).filePath(QStringLiteral("salida.csv"));
    test.fileDialogs->saveAnswers = {path};
    ExportService service(test.context());
    const QString csv = kHeader + QStringLiteral("\r\ncontraseña,,ü,€,,");

    QVERIFY(::waitFor(service.saveCsvFile(csv)));
    QCOMPARE(test.fileDialogs->saveCalls.size(), 1);
    QCOMPARE(test.fileDialogs->saveCalls.first().title, QStringLiteral("Guardar exportación de contraseñas"));
    QCOMPARE(test.fileDialogs->saveCalls.first().defaultName, QStringLiteral("vuvize_vault_export.csv"));
    QCOMPARE(test.fileDialogs->saveCalls.first().extension, QStringLiteral("csv"));
    // The file must be UTF-8 without a byte-order mark. The literal is split after \xb1 because a
    // hex escape takes all the hex digits that follow, and the "a" of "contraseña" would be read
    // as one of them.
    QCOMPARE(readFile(path), QByteArray("site,url,username,password,notes,category,totp\r\ncontrase\xc3\xb1"
                                        "a,,\xc3\xbc,"
                                        "\xe2\x82\xac,,"));
    // An export holds readable passwords, so the file must not be open to group or others.
    QCOMPARE(modeOf(path), 0600);
}

void TestExportService::narrowsReplacedFileToOwnerOnly()
{
    TestContext test;
    // The old content is much longer than the header, so any of it left behind after the save
    // would show in the comparison.
    const QString path = VaultFixture::writeFile(test, QStringLiteral("old.csv"), QByteArray(500, 'x'));
    // The mode is set explicitly so that the test starts from a file others can read, whatever the
    // umask is. Replacing it must narrow the mode, not keep it.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
    test.fileDialogs->saveAnswers = {path};
    ExportService service(test.context());

    QVERIFY(::waitFor(service.saveCsvFile(kHeader)));
    QCOMPARE(readFile(path), kHeader.toUtf8());
    QCOMPARE(modeOf(path), 0600);
}

void TestExportService::cancelledSaveWritesNothing()
{
    TestContext test;
    // An empty answer stands for a dialog the user closed. The save then returns false without an
    // exception, unlike a failed write.
    test.fileDialogs->saveAnswers = {std::nullopt};
    ExportService service(test.context());
    QVERIFY(!::waitFor(service.saveCsvFile(kHeader)));
    QCOMPARE(test.fileDialogs->saveCalls.size(), 1);
    QCOMPARE(QDir(test.folder()).entryList(QDir::Files), QStringList{});
}

void TestExportService::failedWriteIsReportedOnConsole()
{
    TestContext test;
    // The parent folders do not exist, so the file cannot be created and the system's reason is
    // "No such file or directory".
    test.fileDialogs->saveAnswers = {QDir(test.folder()).filePath(QStringLiteral("no/such/folder/x.csv"))};
    ExportService service(test.context());
    ConsoleCapture console;
    // A failed write is the caller's to report on screen (a cancelled dialog is not).
    QString message;
    // If nothing is thrown, message stays empty and the comparison below fails, so no separate
    // check is needed.
    try {
        ::waitFor(service.saveCsvFile(kHeader));
    } catch (const AppError& error) {
        message = error.message();
    }
    QCOMPARE(message, QStringLiteral("no se pudo escribir el archivo: No such file or directory"));
    QCOMPARE(console.lines(), QStringList{QStringLiteral("Error al escribir el archivo: No such file or directory")});
}

void TestExportService::exportThenImportGivesBackTheVault()
{
    // The cells hold what a CSV could lose or change: separators, quotes, line breaks of three
    // kinds, outer blanks, number-like text and non-ASCII characters. "Finanzas" and "finanzas y
    // más" must stay two categories, while both rows in "Ocio" share one.
    const Rows vault{
        {QStringLiteral("banco.es"), "https://banco.es/login?a=1&b=2", "ana@correo.es", "p,\"1\";x",
         "línea 1\r\nlínea 2", QStringLiteral("Finanzas")},
        {"correo", "", "bob", "007", "", ""},
        {"foro", "", "", "1e5", "a\rb\n\"c\"", QStringLiteral("finanzas y más")},
        {" espacios ", " u ", " v ", " w ", " x ", QStringLiteral("Ocio")},
        {"\"citado\"", "", "u", "p", "", QStringLiteral("Ocio")},
        {QStringLiteral("contraseña 😀"), "", "ü", "€", "nota;con;puntos", ""},
    };
    TestContext source;
    const VaultKey key = testKey(1);
    fillVault(source, key, vault);
    const QString path = QDir(source.folder()).filePath(QStringLiteral("vault.csv"));
    source.fileDialogs->saveAnswers = {path};
    ExportService exporter(source.context());
    QVERIFY(::waitFor(exporter.saveCsvFile(::waitFor(exporter.createCsvExport(key)))));

    TestContext target;
    // The target uses another key than the source, so the entries can match only if the import
    // encrypts the readable CSV text anew for its own vault.
    const VaultKey otherKey = testKey(2);
    CsvImportService importer(target.context());
    const ImportResult result = ::waitFor(importer.importPasswordsFromCsv(path, otherKey));
    QCOMPARE(result.errors, QStringList{});
    QCOMPARE(result.totalRows, int(vault.size()));
    QCOMPARE(result.successCount, int(vault.size()));

    // The order of the imported rows is not part of the check, so both sides are sorted first. The
    // rows are taken by value, which lets the constant vault be passed in and stay as it is.
    auto sorted = [](Rows rows) {
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    QCOMPARE(sorted(VaultFixture::entries(target, otherKey)), sorted(vault));
    QCOMPARE(VaultFixture::categoryNames(target, otherKey), VaultFixture::categoryNames(source, key));
}

QTEST_GUILESS_MAIN(TestExportService)
#include "tst_export_service.moc"
