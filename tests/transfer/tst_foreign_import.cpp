/*
 * Drives password exports of other programs through the reader, the header detection and the
 * import service, and compares what ends up in a vault with tables of expected rows. A file goes
 * through prepareImport, which only yields a preview, and then runImport, which writes; the
 * shorter slots use importPasswordsFromCsv, which does both in one call. Slots that need a vault
 * open their own TestContext, so no case sees the entries of another. Stored values are encrypted
 * and are decrypted again with testKey() before they are compared. Expected messages are the
 * Spanish texts shown to the user, so a change of wording in the importer has to be made here too.
 */
#include "crypto/crypto_service.h"
#include "crypto/secure_memory.h"
#include "memory_scan.h"
#include "protocol/timestamps.h"
#include "store/database_helper.h"
#include "store/entry_decryption_service.h"
#include "test_context.h"
#include "transfer/foreign_formats.h"
#include "transfer/foreign_import.h"
#include "transfer/import_service.h"
#include "transfer/rfc4180_reader.h"
#include "vault_fixture.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimeZone>

using namespace Qt::StringLiterals;
using Rows = QList<QStringList>;

namespace {

// Without VZ_TEST_DATA the folder is the empty path, which Qt takes as the current directory;
// initTestCase() then fails early instead of each case failing with a message about a missing
// file.
QString importFixture(const QString& name)
{
    return QDir(qEnvironmentVariable("VZ_TEST_DATA")).filePath(u"import/"_s + name);
}

// Site → one-time code secret of every live entry (empty for none).
QMap<QString, QString> secrets(TestContext& test, const VaultKey& key)
{
    // Keyed by site, so a second entry with the same site would replace the first. The helper
    // suits only imports whose sites are distinct.
    QMap<QString, QString> bySite;
    for (const Record& record : ::waitFor(test->database().getAllPasswords())) {
        const Record plain = EntryDecryptionService::decryptPasswordEntry(record, key);
        bySite.insert(plain.value(u"site"_s).toString(), plain.value(u"totp"_s).toString());
    }
    return bySite;
}

// Site → [created_at, updated_at] of every live entry.
QMap<QString, QStringList> times(TestContext& test, const VaultKey& key)
{
    // Only the site is decrypted here, to serve as key. The two times are read from the record as
    // they are stored, which is also the form the test compares.
    const CryptoService crypto;
    QMap<QString, QStringList> bySite;
    for (const Record& record : ::waitFor(test->database().getAllPasswords())) {
        bySite.insert(crypto.decrypt(record.value(u"site"_s).toString(), key),
                      {record.value(u"created_at"_s).toString(), record.value(u"updated_at"_s).toString()});
    }
    return bySite;
}

// Counts entries and categories together, so that a result of 0 also rules out a category created
// for an entry that was then refused.
qsizetype storedRows(TestContext& test)
{
    return qsizetype(::waitFor(test->database().getAllPasswords()).size() +
                     ::waitFor(test->database().getAllCategories()).size());
}

// The header is row 1 and a record counts as one row however many lines it spans: the Chromium
// fixture has a note of two lines, and its third record is still row 4. The number may exceed
// totalRows + 1, as in the Firefox case with 3 rows and a message for row 5.
QString row(int number, const QString& text)
{
    // The text is appended after arg() has run, so a percent sign in it cannot be taken for a
    // placeholder.
    return u"Fila %1: "_s.arg(number) + text;
}

const QString kNoCredentials = u"Ignorada por no tener usuario ni contraseña."_s;
// Unlike the message above, this one does not mean a lost row: the entry is imported and the
// rejected code is written to its notes as "TOTP: ...".
const QString kTotpToNotes = u"El código de un solo uso no es válido y se ha guardado en las notas."_s;

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot named x_data
// before x to fill its table. The class has no fields; whatever a case needs is local to its slot.
class TestForeignImport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void readsStandardCsv_data();
    void readsStandardCsv();
    void recognisesHeaders_data();
    void recognisesHeaders();
    void importsEachFormat_data();
    void importsEachFormat();
    void keepsTheTimesTheFileGives();
    void duplicatesAreCountedAndNeverStoredTwice();
    void unknownHeaderListsTheRecognisedFormats();
    void hostileInputWritesNothing_data();
    void hostileInputWritesNothing();
    void fingerprintLeavesNoSecretBehind_data();
    void fingerprintLeavesNoSecretBehind();
};

void TestForeignImport::initTestCase()
{
    // A failure in initTestCase() stops the whole run, so a wrong data folder is reported once.
    QVERIFY(QFile::exists(importFixture(u"chromium.csv"_s)));
}

void TestForeignImport::readsStandardCsv_data()
{
    // The names here must be those used with QFETCH in the slot, and each row must stream its
    // values in this order and with exactly these types. Qt Test checks that only at run time.
    QTest::addColumn<QString>("text");
    QTest::addColumn<Rows>("records");
    QTest::addColumn<bool>("unclosed");

    // Within quotes the comma and the CR LF belong to the cell and a doubled quote stands for one,
    // so the text between "a," and ",e" is the single cell b,"c" CR LF d.
    QTest::newRow("quoted separators, quotes and line breaks")
        << u"a,\"b,\"\"c\"\"\r\nd\",e\r\nf,g,h\r\n"_s << Rows{{"a", "b,\"c\"\r\nd", "e"}, {"f", "g", "h"}} << false;
    // LF and a lone CR both end a record. The line break after f ends the third record without
    // starting an empty fourth one.
    QTest::newRow("LF, lone CR and a final line break")
        << u"a,b\nc,d\re,f\n"_s << Rows{{"a", "b"}, {"c", "d"}, {"e", "f"}} << false;
    // An empty line is not dropped by the reader; it is a record with one empty cell. A comma
    // always has a cell on both sides, so "x,," gives three.
    QTest::newRow("empty cells and an empty line") << u",\n\nx,,\n"_s << Rows{{"", ""}, {""}, {"x", "", ""}} << false;
    // A quote opens a quoted cell only as the first character of the cell. Here it follows "ab"
    // and is kept.
    QTest::newRow("quote inside an unquoted cell is a character") << u"ab\"c,d\n"_s << Rows{{"ab\"c", "d"}} << false;
    QTest::newRow("text after the closing quote is kept") << u"\"ab\" c,d\n"_s << Rows{{"ab c", "d"}} << false;
    QTest::newRow("semicolons are characters") << u"a;b,c\n"_s << Rows{{"a;b", "c"}} << false;
    // With no closing quote the rest of the text, final line break included, becomes part of the
    // last cell. The records alone would look plausible, which is why the reader reports the
    // condition separately and the importer refuses such a file.
    QTest::newRow("quote never closed") << u"a,\"b\nc,d\n"_s << Rows{{"a", "b\nc,d\n"}} << true;
}

void TestForeignImport::readsStandardCsv()
{
    QFETCH(QString, text);
    QFETCH(Rows, records);
    QFETCH(bool, unclosed);
    const Rfc4180Reader::Records read = Rfc4180Reader::read(text);
    QCOMPARE(read.table.toLists(), records);
    QCOMPARE(read.unclosedQuote, unclosed);
}

void TestForeignImport::recognisesHeaders_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("format"); // empty: none

    // These are the names the user sees in the preview, not internal identifiers;
    // importsEachFormat_data() expects the same texts in formatName.
    const QString chromium = u"Chrome, Edge u otro navegador basado en Chromium"_s;
    QTest::newRow("Chromium") << u"name,url,username,password"_s << chromium;
    QTest::newRow("Chromium with notes") << u"name,url,username,password,note"_s << chromium;
    QTest::newRow("Firefox") << u"url,username,password,httpRealm,formActionOrigin,guid,timeCreated,timeLastUsed,"
                                u"timePasswordChanged"_s
                             << u"Firefox"_s;
    QTest::newRow("Bitwarden") << u"folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,"
                                  u"login_password,login_totp"_s
                               << u"Bitwarden (CSV)"_s;
    // A column that no format knows must not prevent recognition, otherwise a new version of the
    // exporting program would make its files unreadable.
    QTest::newRow("Bitwarden with a column of a newer version")
        << u"folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp,"
           u"login_fido2Credentials"_s
        << u"Bitwarden (CSV)"_s;
    QTest::newRow("KeePassXC, quoted") << u"\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\","
                                          u"\"Icon\",\"Last Modified\",\"Created\""_s
                                       << u"KeePassXC"_s;
    // Apple's columns are all among 1Password's, and Chromium's among LastPass's and Proton's:
    // the format that knows more of the header wins.
    QTest::newRow("1Password") << u"Title,Url,Username,Password,OTPAuth,Favorite,Archived,Tags,Notes"_s
                               << u"1Password"_s;
    // The same names as in the case above, less Favorite, Archived and Tags. Without those columns
    // the header has to fall to Apple and not to 1Password.
    QTest::newRow("Apple") << u"Title,URL,Username,Password,Notes,OTPAuth"_s << u"Contraseñas de Apple / Safari"_s;
    QTest::newRow("LastPass") << u"url,username,password,totp,extra,name,grouping,fav"_s << u"LastPass"_s;
    QTest::newRow("Proton Pass") << u"name,url,email,username,password,note,totp,createTime,modifyTime,vault"_s
                                 << u"Proton Pass"_s;
    QTest::newRow("Dashlane") << u"username,username2,username3,title,password,note,url,category,otpSecret"_s
                              << u"Dashlane"_s;
    // The cell with URL begins with a blank, so to the reader its quotes are ordinary characters.
    // Removing them, like the single quotes, the blanks and the capitals, is therefore the work of
    // the header comparison.
    QTest::newRow("capitals, blanks, quotes and another order")
        << u" PASSWORD ,'Username', \"URL\" ,Name"_s << chromium;
    // One required column missing, here username, means no format at all; there is no nearest
    // match.
    QTest::newRow("a column short") << u"name,url,password"_s << QString();
    QTest::newRow("nothing known") << u"foo,bar"_s << QString();
}

void TestForeignImport::recognisesHeaders()
{
    QFETCH(QString, header);
    QFETCH(QString, format);
    // The table read from the header is a temporary that is gone after this statement, while the
    // format found is used in the next one. The format must therefore not live in the table, and
    // the caller does not delete it.
    const ForeignCsvFormat* found = ForeignCsvFormat::detect(Rfc4180Reader::read(header).table.record(0));
    QCOMPARE(found ? found->name : QString(), format);
}

void TestForeignImport::importsEachFormat_data()
{
    // In each row below, totalRows is the sum of the entries, the duplicates and the skipped rows.
    // For Bitwarden CSV that is 3 + 0 + 1 = 4: of its two messages only the one for row 3 stands
    // for a skipped row.
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("totalRows");
    QTest::addColumn<int>("duplicates");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<Rows>("entries"); // site, url, username, password, notes, category
    QTest::addColumn<QStringList>("withSecret");

    QTest::newRow("Chromium") << u"chromium.csv"_s << u"Chrome, Edge u otro navegador basado en Chromium"_s << 3 << 0
                              << QStringList{row(4, kNoCredentials)}
                              << Rows{{"correo.example", "https://correo.example/login", "ana@example.com", "p,ss\"1",
                                       "Línea uno\r\nLínea dos", ""},
                                      {"www.tienda.example", "https://www.tienda.example/cart?x=1", "josé",
                                       "contraseña€", "", ""}}
                              << QStringList{};
    QTest::newRow("Firefox") << u"firefox.csv"_s << u"Firefox"_s << 3 << 0 << QStringList{row(5, kNoCredentials)}
                             << Rows{{"cuenta.example", "https://cuenta.example", "ana", "clave \"segura\"", "", ""},
                                     {"banco.example", "https://banco.example:8443/entrar?x=1", "ñandú", "solo-clave",
                                      "", ""}}
                             << QStringList{};
    // The second entry shows what happens to data without a field of its own: custom fields go to
    // the notes under a heading, and the code that is not valid follows them as a line of its own.
    // That is why only Gmail is listed with a secret.
    QTest::newRow("Bitwarden CSV")
        << u"bitwarden.csv"_s << u"Bitwarden (CSV)"_s << 4 << 0
        << QStringList{row(3, u"Ignorada por no ser un inicio de sesión (es de tipo 'note')."_s), row(4, kTotpToNotes)}
        << Rows{{"Gmail", "https://mail.example", "ana@gmail.example", "pw1", "Notas con \"comillas\"\ny dos líneas",
                 "Correo"},
                {"Intranet", "https://intranet.example", "juan", "pw2",
                 "Campos personalizados:\nPIN: 1234\nTOTP: steam://ABCDEF", "Trabajo"},
                {"Otra", "", "", "pw3", "", "Correo"}}
        << QStringList{"Gmail"};
    // JSON has no rows, so messages number the items from 1. Items 2, 4 and 5 are left out, and
    // the two that remain keep their folders as categories.
    QTest::newRow("Bitwarden JSON")
        << u"bitwarden.json"_s << u"Bitwarden (JSON)"_s << 5 << 0
        << QStringList{u"Elemento 2: Ignorado por no ser un inicio de sesión (tarjeta)."_s,
                       u"Elemento 4: Ignorado por tener un formato incorrecto."_s,
                       u"Elemento 5: Ignorado por no tener usuario ni contraseña."_s}
        << Rows{{"Gmail", "https://mail.example", "ana@gmail.example", "pw1",
                 "Nota \"entre comillas\"\ncon dos líneas\nCampos personalizados:\nPIN: 1234\nActivo: true", "Correo"},
                {"Banco", "", "ana", "€uro", "", "Bancos y más"}}
        << QStringList{"Gmail"};
    QTest::newRow("KeePassXC") << u"keepassxc.csv"_s << u"KeePassXC"_s << 3 << 0 << QStringList{row(4, kNoCredentials)}
                               << Rows{{"Raíz", "https://raiz.example", "ana", "pw1", "", ""},
                                       {"Correo", "", "bea", "p\"w2", "Nota\r\nmultilínea", "Correo"}}
                               << QStringList{"Correo"};
    QTest::newRow("1Password") << u"onepassword.csv"_s << u"1Password"_s << 3 << 0
                               << QStringList{row(4, kNoCredentials)}
                               << Rows{{"Banco", "https://banco.example", "ana", "pw,1", "", "Finanzas"},
                                       {"Sin usuario", "", "", "pw2", "Ünïcödé ✓", ""}}
                               << QStringList{"Banco"};
    // The entry Red has no other notes, so the rejected code is their only line, without an empty
    // line before it. It is reported for row 4 and still counted as imported.
    QTest::newRow("LastPass") << u"lastpass.csv"_s << u"LastPass"_s << 3 << 0
                              << QStringList{row(3, u"Ignorada por ser una nota segura, no un inicio de sesión."_s),
                                             row(4, kTotpToNotes)}
                              << Rows{{"Tienda", "https://tienda.example", "ana", "pw1", "Nota, con coma", "Online"},
                                      {"Red", "https://red.example", "luis", "pw2", "TOTP: NOTBASE32!!", ""}}
                              << QStringList{};
    // A duplicate within the file is counted but produces no message. The second entry is expected
    // under the placeholder site and not under the host of its address.
    QTest::newRow("Apple") << u"apple.csv"_s << u"Contraseñas de Apple / Safari"_s << 3 << 1 << QStringList{}
                           << Rows{{"apple.example (ana)", "https://apple.example/", "ana", "pw1", "", ""},
                                   {"Importado (sin sitio)", "https://sinsitio.example", "eva", "pw2", "", ""}}
                           << QStringList{};
    QTest::newRow("Proton Pass")
        << u"proton.csv"_s << u"Proton Pass"_s << 2 << 0 << QStringList{}
        << Rows{{"Proton", "https://proton.example", "ana@proton.example", "pw1", "", "Personal"},
                {"Foro", "https://foro.example", "usuario", "pw2", "línea1\nlínea2", "Trabajo"}}
        << QStringList{};
    // A second user name has no field in an entry and is kept in the notes.
    QTest::newRow("Dashlane") << u"dashlane.csv"_s << u"Dashlane"_s << 2 << 0 << QStringList{row(3, kNoCredentials)}
                              << Rows{{"Dashlane Site", "https://d.example", "ana", "pw1", "Otro usuario: ana.alt",
                                       "Ocio"}}
                              << QStringList{"Dashlane Site"};
}

// Each format through the preview and then the import: nothing is written before the import runs,
// the preview's counts are what the import does, and the entries are the table's.
void TestForeignImport::importsEachFormat()
{
    QFETCH(QString, fixture);
    QFETCH(QString, format);
    QFETCH(int, totalRows);
    QFETCH(int, duplicates);
    QFETCH(QStringList, messages);
    QFETCH(Rows, entries);
    QFETCH(QStringList, withSecret);

    TestContext test;
    const VaultKey key = testKey();
    CsvImportService service(test.context());
    PreparedImport prepared = ::waitFor(service.prepareImport(importFixture(fixture), key));
    // At this stage errors is only for a file that could not be prepared. Messages about single
    // rows are in the preview, and move to the errors of the result once the import has run.
    QCOMPARE(prepared.result.errors, QStringList{});
    QCOMPARE(prepared.kind, PreparedImport::Kind::Foreign);
    // A reference into prepared, which is moved into runImport() below. The checks on the preview
    // have to stay before that call.
    const ImportPreview& preview = prepared.preview;
    QCOMPARE(preview.formatName, format);
    QCOMPARE(preview.totalRows, totalRows);
    QCOMPARE(preview.toAdd, entries.size());
    QCOMPARE(preview.duplicates, duplicates);
    QCOMPARE(preview.messages, messages);
    // The preview lists new categories once each, in the order of their first use. In the
    // Bitwarden CSV case the cells Correo, Trabajo, Correo give Correo, Trabajo.
    QStringList categories;
    for (const QStringList& entry : entries) {
        if (!entry.last().isEmpty() && !categories.contains(entry.last()))
            categories.append(entry.last());
    }
    QCOMPARE(preview.newCategories, categories);
    QCOMPARE(storedRows(test), 0);

    const ImportResult result = ::waitFor(service.runImport(std::move(prepared), key));
    QCOMPARE(result.errors, messages);
    QCOMPARE(result.totalRows, totalRows);
    QCOMPARE(result.successCount, entries.size());
    QCOMPARE(result.duplicateCount, duplicates);
    QCOMPARE(VaultFixture::entries(test, key), entries);
    // The names read back from the vault are compared in sorted order, unlike those of the
    // preview. For Bitwarden JSON the preview has Correo first and the vault has "Bancos y más"
    // first.
    categories.sort();
    QCOMPARE(VaultFixture::categoryNames(test, key), categories);

    const QMap<QString, QString> stored = secrets(test, key);
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        // The two conditions must differ: an entry with a secret has to be listed (false and
        // true), and one without must not be (true and false). Equal values mean a lost secret or
        // an unexpected one.
        QVERIFY2(it.value().isEmpty() != withSecret.contains(it.key()), qPrintable(it.key()));
        if (!it.value().isEmpty())
            QVERIFY2(it.value().startsWith(u"otpauth://totp/"_s), qPrintable(it.value()));
    }
}

void TestForeignImport::keepsTheTimesTheFileGives()
{
    TestContext test;
    // The clock counts microseconds, hence the factor 1000. It stays at this moment, so an entry
    // that gets the time of its import can be compared exactly with "now" below.
    test.clock.set(QDateTime(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc()).toMSecsSinceEpoch() * 1000);
    const VaultKey key = testKey();
    const QString now = formatUtcTimestamp(test.clock.nowMicrosecondsSinceEpoch());
    CsvImportService service(test.context());
    // The three files go into one vault. Their six sites are distinct, which the map returned by
    // times() relies on.
    QCOMPARE(::waitFor(service.importPasswordsFromCsv(importFixture(u"firefox.csv"_s), key)).successCount, 2);
    QCOMPARE(::waitFor(service.importPasswordsFromCsv(importFixture(u"proton.csv"_s), key)).successCount, 2);
    QCOMPARE(::waitFor(service.importPasswordsFromCsv(importFixture(u"keepassxc.csv"_s), key)).successCount, 2);

    const QMap<QString, QStringList> stored = times(test, key);
    // Milliseconds (Firefox), seconds (Proton Pass) and ISO 8601 (KeePassXC).
    QCOMPARE(stored.value(u"cuenta.example"_s),
             (QStringList{u"2020-01-01T00:00:00.000Z"_s, u"2021-01-01T00:00:00.000Z"_s}));
    // 2023-11-14T22:13:20Z is second 1700000000 since 1970, and the second time is 500 seconds
    // later. Taken as milliseconds, the same number would fall on 20 January 1970, so a mistaken
    // unit shows at once.
    QCOMPARE(stored.value(u"Proton"_s), (QStringList{u"2023-11-14T22:13:20.000Z"_s, u"2023-11-14T22:21:40.000Z"_s}));
    // KeePassXC puts "Last Modified" before "Created" in its header. The two expected times
    // differ, so taking the columns in the wrong order would fail here.
    QCOMPARE(stored.value(u"Raíz"_s), (QStringList{u"2023-01-15T08:30:00.000Z"_s, u"2024-03-02T10:00:00.000Z"_s}));
    // Times that are no times, or absent, leave the import's.
    QCOMPARE(stored.value(u"banco.example"_s), (QStringList{now, now}));
    QCOMPARE(stored.value(u"Foro"_s), (QStringList{now, now}));

    // Old times do not hide an entry from the next sync: what is sent is what was written since.
    const LocalChanges unsent = ::waitFor(test->database().getUnsentChanges(100));
    // Two entries from each of the three files. Six is below the limit of 100 asked for, so
    // nothing may remain for a further batch.
    QCOMPARE(unsent.passwordChanges.size(), 6);
    QVERIFY(!unsent.more);
}

void TestForeignImport::duplicatesAreCountedAndNeverStoredTwice()
{
    TestContext test;
    const VaultKey key = testKey();
    ::waitFor(test->database().addPassword({{u"site"_s, u"Gmail"_s},
                                            {u"username"_s, u"ana@gmail.example"_s},
                                            {u"password"_s, u"pw1"_s},
                                            {u"notes"_s, QString()},
                                            {u"url"_s, QString()}},
                                           key));
    // The vault's own entry, the same login twice, and one that differs only in its password.
    const QString file = VaultFixture::writeFile(test, u"repetidas.csv"_s,
                                                 "name,url,username,password\n"
                                                 "Gmail,https://mail.example,ana@gmail.example,pw1\n"
                                                 "Foro,,bea,pw2\n"
                                                 "Foro,https://otra.example,bea,pw2\n"
                                                 "Foro,,bea,pw3\n");
    CsvImportService service(test.context());
    // Site, user name and password decide whether two entries are the same; address and notes do
    // not. Row 2 equals the vault's Gmail despite its address, row 3 is new, row 4 repeats row 3
    // with another address, and row 5 has another password: 2 to add, 2 duplicates.
    const PreparedImport prepared = ::waitFor(service.prepareImport(file, key));
    QCOMPARE(prepared.preview.toAdd, 2);
    QCOMPARE(prepared.preview.duplicates, 2);
    // Reads the file afresh. The preview above is dropped without being run and has written
    // nothing, otherwise these counts would be 0 and 4.
    const ImportResult first = ::waitFor(service.importPasswordsFromCsv(file, key));
    QCOMPARE(first.successCount, 2);
    QCOMPARE(first.duplicateCount, 2);
    QCOMPARE(first.errors, QStringList{});

    const ImportResult again = ::waitFor(service.importPasswordsFromCsv(file, key));
    QCOMPARE(again.totalRows, 4);
    QCOMPARE(again.successCount, 0);
    QCOMPARE(again.duplicateCount, 4);
    // The vault's own entry and the two from the first run; the second run added none.
    QCOMPARE(VaultFixture::entries(test, key).size(), 3);
}

void TestForeignImport::unknownHeaderListsTheRecognisedFormats()
{
    TestContext test;
    const QString file = VaultFixture::writeFile(test, u"desconocido.csv"_s, "titulo,clave\nBanco,x\n");
    const ImportResult result = ::waitFor(CsvImportService(test.context()).importPasswordsFromCsv(file, testKey()));
    // Rows are counted even when the header is not recognised, so the result still tells how much
    // the file held.
    QCOMPARE(result.totalRows, 1);
    QCOMPARE(result.errors.size(), 2);
    QCOMPARE(result.errors.first(),
             u"El archivo CSV debe contener, como mínimo, las columnas: 'site', 'username', 'password'."_s);
    QVERIFY2(result.errors.last().startsWith(u"También se pueden importar las exportaciones de: Chrome"_s),
             qPrintable(result.errors.last()));
    // Goes through names() rather than a fixed list, so a format added later is covered without a
    // change here.
    for (const QString& name : ForeignCsvFormat::names())
        QVERIFY2(result.errors.last().contains(name), qPrintable(name));
}

void TestForeignImport::hostileInputWritesNothing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message"); // the start of the only message, or of every message

    // A fixed pattern instead of random bytes, so a failure can be repeated. 7919 % 256 is 239, an
    // odd number, so each run of 256 bytes contains every byte value once. The sequence starts 0,
    // 239, 222, and 239 followed by 222 is already invalid UTF-8.
    QByteArray binary;
    for (int i = 0; i < 4096; ++i)
        binary.append(char((i * 7919) % 256));
    QTest::newRow("binary") << binary
                            << u"Ocurrió un error inesperado al procesar el archivo: Exception: el archivo no es "
                               u"texto UTF-8"_s;
    QTest::newRow("100 MB on one line") << QByteArray(100 * 1024 * 1024, 'a') << u"El archivo ocupa más de 64 MB"_s;
    // This text is also unfinished, but the depth has to be what is reported, with a message
    // different from the one for JSON cut off.
    QTest::newRow("deeply nested JSON") << QByteArray(200000, '[') << u"El archivo JSON tiene demasiados niveles"_s;
    QTest::newRow("JSON cut off") << QByteArray("{\"encrypted\": false, \"items\": [{\"type\": 1")
                                  << u"El archivo no es un JSON válido"_s;
    QTest::newRow("JSON without items") << QByteArray("{\"encrypted\": false, \"items\": {}}")
                                        << u"El archivo JSON no es una exportación de Bitwarden"_s;
    QTest::newRow("JSON array") << QByteArray("[1, 2, 3]") << u"El archivo JSON no es una exportación de Bitwarden"_s;
    QTest::newRow("encrypted Bitwarden export")
        << QByteArray("{\"encrypted\": true, \"encKeyValidation_DO_NOT_EDIT\": \"2.x\", \"data\": \"2.y\"}")
        << u"Esta exportación de Bitwarden está cifrada"_s;
    QTest::newRow("password-protected Bitwarden export")
        << QByteArray("{\"encrypted\": true, \"passwordProtected\": true, \"salt\": \"s\", \"data\": \"d\"}")
        << u"Esta exportación de Bitwarden está cifrada"_s;
    // Seven items, each with something of the wrong kind, and also "folders" as a number. The
    // common start "Elemento " shows that the file is not given up as a whole, and a success count
    // of 0 that an item with a valid user name and password is still refused if another of its
    // fields is malformed.
    QTest::newRow("JSON items of the wrong kinds")
        << QByteArray("{\"encrypted\": false, \"folders\": 7, \"items\": [3, {\"type\": \"1\"}, "
                      "{\"type\": 1, \"name\": [], \"login\": {}}, {\"type\": 1, \"login\": \"x\"}, "
                      "{\"type\": 1, \"login\": {\"uris\": 5, \"username\": \"u\"}}, "
                      "{\"type\": 1, \"fields\": [1], \"login\": {\"username\": \"u\", \"password\": \"p\"}}, "
                      "{\"type\": 1, \"login\": {\"username\": 1, \"password\": \"p\"}}]}")
        << u"Elemento "_s;
    // Up to its end the last row looks like a complete login with the password "pw". Importing it
    // could store a truncated password, so the whole file is refused.
    QTest::newRow("quote never closed") << QByteArray("name,url,username,password\nBanco,https://b.example,ana,\"pw\n")
                                        << u"El archivo termina dentro de un texto entre comillas"_s;
}

void TestForeignImport::hostileInputWritesNothing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    TestContext test;
    // The extension says nothing about the content. The JSON cases get JSON messages all the same,
    // so the format has to be found from the bytes.
    const QString file = VaultFixture::writeFile(test, u"hostil.dat"_s, bytes);
    bytes.clear();
    const ImportResult result =
        ::waitFor(CsvImportService(test.context()).importPasswordsFromCsv(file, testKey()), 120000);
    // The loop below passes on an empty list, so the presence of a message has to be checked
    // first.
    QVERIFY(!result.errors.isEmpty());
    for (const QString& error : result.errors)
        QVERIFY2(error.startsWith(message), qPrintable(error));
    QCOMPARE(result.successCount, 0);
    QCOMPARE(storedRows(test), 0);
}

void TestForeignImport::fingerprintLeavesNoSecretBehind_data()
{
    // A hash keeps the last 64 bytes of its input in its block buffer. With a site of 8 characters and
    // a user name of 22 (markers are 22), the password's UTF-16 fills the end of the second block
    // exactly; with a site of 4, it sits in the unfinished second block.
    QTest::addColumn<QString>("site");
    // In UTF-16 four characters fewer are 8 bytes fewer, so the second case ends 8 bytes before
    // the end of the block that the first one fills. If fingerprint() changes what it hashes
    // before the password, these lengths have to be worked out again.
    QTest::newRow("password ends a block") << u"sitio.es"_s;
    QTest::newRow("password in the last, unfinished block") << u"a.es"_s;
}

// The duplicate check hashes every entry of the vault: the hash's state must not be freed holding a
// user name or a password.
void TestForeignImport::fingerprintLeavesNoSecretBehind()
{
    QFETCH(QString, site);
    if (!canScanOwnMemory())
        QSKIP("a sanitizer's shadow memory makes the scan endless");
    // The markers stay alive during the scan, so they must not hold their text in the clear;
    // reveal() produces it only for the block below.
    const MemoryMarker user = makeMarker(u"user name"_s);
    const MemoryMarker password = makeMarker(u"password"_s);
    QByteArray print;
    {
        QString clearUser = reveal(user);
        QString clearPassword = reveal(password);
        print = ForeignImportPlanner::fingerprint(site, clearUser, clearPassword);
        // Freeing a string does not overwrite its characters. Without these two calls the scan
        // would find the test's own copies and say nothing about fingerprint().
        wipeText(clearUser);
        wipeText(clearPassword);
    }
    QCOMPARE(print.size(), 32);
    const QList<MemoryHit> hits = scanOwnMemory({user, password});
    // Logged before the comparison, because QCOMPARE leaves the function on failure and would
    // report only a number.
    for (const MemoryHit& hit : hits)
        qWarning().noquote() << "found" << hit.marker << "in" << hit.encoding << "at" << hit.region;
    QCOMPARE(hits.size(), 0);
}

// No window is needed, only a QCoreApplication, whose event loop the awaited operations can use.
// The moc file is included below because the class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestForeignImport)
#include "tst_foreign_import.moc"
