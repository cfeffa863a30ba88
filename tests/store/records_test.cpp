// Entry and category records: what each operation writes, read back with the sqlite3 command.
#include "store_test_util.h"

#include "crypto/crypto_service.h"
#include "store/entry_decryption_service.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {
// Drives DatabaseHelper on a database file in a temporary folder and checks what lands in the
// rows: ciphertext, time stamps, deletion marks and ids. The add, update and delete calls return
// futures that waitFor resolves, and only then is the row read from the file or through the
// helper's own lists. The clock is set by hand, so expected stamps are exact strings. Later tests
// pass the listed rows on to EntryDecryptionService and check the decrypted list, its order and
// how it treats damaged fields. The last two tests build their own database to control the clock
// or the random source.
const QRegularExpression kUuidV4(u"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"_s);
}

// The fixture gives each run a new folder and database, so ids and row counts never carry over
// from one test to the next. Tests that change time write to m_clock, and those that need to read
// ciphertext decrypt it with m_crypto.
class RecordsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init before every test function, and again for each data row, with cleanup
    // after it even when a check failed.
    void init();
    void cleanup();

    // A slot whose name ends in _data is not a test: Qt Test calls it first to fill the table of
    // rows for the slot of the same name, which then runs once per row.
    void addPasswordWithRequiredFieldsOnly_data();
    void addPasswordWithRequiredFieldsOnly();
    void addPasswordEncryptsEveryField();
    void identicalEntriesDiffer();
    void updatePassword_data();
    void updatePassword();
    void deletePasswordKeepsMarkedRow();
    void categoryOperations();
    void deleteCategoryLeavesItsEntries();
    void idsAreNeverReused();
    void invalidValuesWriteNothing_data();
    void invalidValuesWriteNothing();
    void recordsCarryEveryColumn();
    void listedEntriesAgreeWithRecords();
    void damagedListedField_data();
    void listIsReadInChunks_data();
    void listIsReadInChunks();
    void listSortIsStable();
    void damagedListedField();
    void contextClockStampsSavedEntries();
    void randomSourceGivesUuidsAndNonces();

private:
    Record rawPassword(qint64 id) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    // Microseconds since the Unix epoch. The helper is built once in init, yet later changes to
    // this value show up in its stamps, so it reads this object at each write. It must therefore
    // outlive m_db, which the order of declaration ensures.
    ManualClock m_clock;
    std::unique_ptr<DatabaseHelper> m_db;
    CryptoService m_crypto;
};

void RecordsTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // This is 2024-05-01T08:30:00.250Z, the start time that the literal stamps in the tests below
    // are counted from. Changing it means changing those strings too.
    m_clock.microseconds = 1714552200250000;
    m_db = std::make_unique<DatabaseHelper>(m_dir->path(), m_clock, systemRandom());
}

void RecordsTest::cleanup()
{
    // The database goes first, so that its file is closed before the folder that holds it is
    // removed.
    m_db.reset();
    m_dir.reset();
}

namespace {
Record rawPasswordOf(const DatabaseHelper& db, qint64 id)
{
    // Selects by id alone, so rows marked as deleted are found too. An id without a row gives an
    // empty record, whose lookups yield invalid variants.
    const QJsonArray rows = sqlite3Rows(db.databasePath(), u"SELECT * FROM passwords WHERE id = %1;"_s.arg(id));
    return rows.isEmpty() ? Record() : rows.first().toObject().toVariantMap();
}
} // namespace

Record RecordsTest::rawPassword(qint64 id) const
{
    return rawPasswordOf(*m_db, id);
}

void RecordsTest::addPasswordWithRequiredFieldsOnly_data()
{
    QTest::addColumn<qint64>("micros");
    QTest::addColumn<QString>("stamp");
    // A time that falls on a whole millisecond is written with three decimals. Any remainder below
    // a millisecond switches to six, as in the next two rows.
    QTest::newRow("whole milliseconds") << qint64(1714552200250000) << u"2024-05-01T08:30:00.250Z"_s;
    QTest::newRow("microseconds") << qint64(1714552200250731) << u"2024-05-01T08:30:00.250731Z"_s;
    // The fraction keeps its leading zeros: 1 microsecond is .000001, not .1.
    QTest::newRow("one microsecond") << qint64(1714552200000001) << u"2024-05-01T08:30:00.000001Z"_s;
}

void RecordsTest::addPasswordWithRequiredFieldsOnly()
{
    QFETCH(qint64, micros);
    QFETCH(QString, stamp);
    // Replaces the time set by init. The database already exists, but the stamp is taken when the
    // entry is added.
    m_clock.microseconds = micros;
    const qint64 id = waitFor(m_db->addPassword(
        {{u"site"_s, u"Correo"_s}, {u"username"_s, u"ana"_s}, {u"password"_s, u"s3creta"_s}}, testKey()));

    const Record row = rawPassword(id);
    QVERIFY(kUuidV4.match(row[u"uuid"_s].toString()).hasMatch());
    // A text that was not given is stored as empty text, neither NULL nor the ciphertext of an
    // empty string. The missing category, by contrast, is stored as NULL.
    QCOMPARE(row[u"notes"_s], QVariant(QString()));
    QCOMPARE(row[u"url"_s], QVariant(QString()));
    QVERIFY(row[u"category_id"_s].isNull());
    QCOMPARE(row[u"is_deleted"_s].toInt(), 0);
    QCOMPARE(row[u"created_at"_s].toString(), stamp);
    QCOMPARE(row[u"updated_at"_s].toString(), stamp);
}

void RecordsTest::addPasswordEncryptsEveryField()
{
    // The key "ignored" matches no column, and the add must still succeed: unknown keys are
    // dropped, not refused. The texts go beyond ASCII to show that encryption keeps them whole.
    const QVariantMap values{{u"site"_s, u"Banco Ñandú"_s},
                             {u"username"_s, u"josé"_s},
                             {u"password"_s, u"p4ss"_s},
                             {u"notes"_s, u"notas 🙂"_s},
                             {u"url"_s, u"https://banco.example"_s},
                             {u"category_id"_s, qint64(999)},
                             {u"ignored"_s, u"x"_s}};
    const qint64 id = waitFor(m_db->addPassword(values, testKey()));
    const Record row = rawPassword(id);
    for (const QString& field : {u"site"_s, u"username"_s, u"password"_s, u"notes"_s, u"url"_s}) {
        const QString stored = row[field].toString();
        // A sealed text has three parts joined by colons, the first being the nonce in base64.
        // Base64 has no colon of its own, so exactly two are expected whatever the content.
        QCOMPARE(stored.count(u':'), 2);
        QVERIFY(stored != values[field].toString());
        QCOMPARE(m_crypto.decrypt(stored, testKey()), values[field].toString());
    }
    // A category id that names no row is accepted: the reference is not enforced.
    QCOMPARE(row[u"category_id"_s].toLongLong(), 999);
}

void RecordsTest::identicalEntriesDiffer()
{
    // Same values, same key: only the random draws can make the rows differ. Equal ciphertexts
    // would reveal which entries share a site or password.
    const QVariantMap values{{u"site"_s, u"a"_s}, {u"username"_s, u"b"_s}, {u"password"_s, u"c"_s}};
    const Record first = rawPassword(waitFor(m_db->addPassword(values, testKey())));
    const Record second = rawPassword(waitFor(m_db->addPassword(values, testKey())));
    QVERIFY(first[u"uuid"_s] != second[u"uuid"_s]);
    QVERIFY(first[u"site"_s] != second[u"site"_s]);
    QVERIFY(first[u"password"_s] != second[u"password"_s]);
}

void RecordsTest::updatePassword_data()
{
    QTest::addColumn<bool>("deletedFirst");
    QTest::addColumn<QVariant>("newCategory");
    QTest::addColumn<QVariant>("expectedCategory");
    QTest::newRow("category kept") << false << QVariant(qint64(3)) << QVariant(qint64(3));
    QTest::newRow("category as text") << false << QVariant(u"4"_s) << QVariant(qint64(4));
    // An invalid variant makes the test leave category_id out of the values altogether. An update
    // replaces the whole entry, so a missing category is cleared, not kept.
    QTest::newRow("no category_id clears it") << false << QVariant() << QVariant();
    // Here the key is present but holds an empty string, which has to end as NULL and not as
    // category 0.
    QTest::newRow("empty category_id clears it") << false << QVariant(QString()) << QVariant();
    // Editing a deleted entry still counts as one row changed, but does not bring it back.
    QTest::newRow("deleted entry stays deleted") << true << QVariant(qint64(3)) << QVariant(qint64(3));
}

void RecordsTest::updatePassword()
{
    QFETCH(bool, deletedFirst);
    QFETCH(QVariant, newCategory);
    QFETCH(QVariant, expectedCategory);
    const qint64 id = waitFor(m_db->addPassword(
        {{u"site"_s, u"s"_s}, {u"username"_s, u"u"_s}, {u"password"_s, u"p"_s}, {u"category_id"_s, qint64(3)}},
        testKey()));
    if (deletedFirst)
        QCOMPARE(waitFor(m_db->deletePassword(id)), 1);
    // Read after the optional deletion, so the comparison below covers the update alone.
    const Record before = rawPassword(id);

    // The clock now stands at .250001. A live entry takes that time as it is. A deleted one
    // already carries .251, which is later than the clock, so the update has to step on from the
    // stored stamp to .252.
    m_clock.microseconds += 1;
    QVariantMap values{{u"site"_s, u"s"_s}, {u"username"_s, u"u2"_s}, {u"password"_s, u"p"_s}};
    if (newCategory.isValid())
        values.insert(u"category_id"_s, newCategory);
    QCOMPARE(waitFor(m_db->updatePassword(id, values, testKey())), 1);

    const Record after = rawPassword(id);
    QCOMPARE(after[u"uuid"_s], before[u"uuid"_s]);
    QCOMPARE(after[u"created_at"_s], before[u"created_at"_s]);
    // A deletion in the instant of the creation is stamped a millisecond after it, and the edit
    // that follows a millisecond after that: a local change always outranks what it replaces.
    QCOMPARE(after[u"updated_at"_s].toString(),
             deletedFirst ? u"2024-05-01T08:30:00.252Z"_s : u"2024-05-01T08:30:00.250001Z"_s);
    QCOMPARE(after[u"is_deleted"_s].toInt(), deletedFirst ? 1 : 0);
    QVERIFY(after[u"site"_s] != before[u"site"_s]); // unchanged texts get fresh nonces
    QCOMPARE(m_crypto.decrypt(after[u"username"_s].toString(), testKey()), u"u2"_s);
    // Null is compared on its own because a null variant converts to 0, which the number check
    // could not tell from a real 0.
    QCOMPARE(after[u"category_id"_s].isNull(), expectedCategory.isNull());
    if (!expectedCategory.isNull())
        QCOMPARE(after[u"category_id"_s].toLongLong(), expectedCategory.toLongLong());

    // An id that names no row is not an error: the future finishes normally and reports 0 rows
    // changed.
    QCOMPARE(waitFor(m_db->updatePassword(id + 100, values, testKey())), 0);
}

void RecordsTest::deletePasswordKeepsMarkedRow()
{
    const qint64 kept = waitFor(m_db->addPassword({{u"site"_s, u"uno"_s}}, testKey()));
    const qint64 gone = waitFor(m_db->addPassword({{u"site"_s, u"dos"_s}}, testKey()));
    // 5000 microseconds move the clock from .250 to .255, a whole millisecond, so the deletion's
    // stamp has three decimals.
    m_clock.microseconds += 5000;
    QCOMPARE(waitFor(m_db->deletePassword(gone)), 1);
    QCOMPARE(waitFor(m_db->deletePassword(gone + 100)), 0);

    // The helper's list leaves out marked rows, while the raw read below still finds the deleted
    // one in the file.
    const RecordList live = waitFor(m_db->getAllPasswords());
    QCOMPARE(live.size(), 1);
    QCOMPARE(live.first()[u"id"_s].toLongLong(), kept);
    const Record row = rawPassword(gone);
    QCOMPARE(row[u"is_deleted"_s].toInt(), 1);
    QCOMPARE(row[u"updated_at"_s].toString(), u"2024-05-01T08:30:00.255Z"_s);
}

void RecordsTest::categoryOperations()
{
    const qint64 first = waitFor(m_db->addCategory(u"Trabajo"_s, testKey()));
    const qint64 twin = waitFor(m_db->addCategory(u"Trabajo"_s, testKey())); // names are not unique
    QVERIFY(twin > first);
    QJsonObject row =
        sqlite3Rows(m_db->databasePath(), u"SELECT * FROM categories WHERE id = %1;"_s.arg(first)).first().toObject();
    QVERIFY(kUuidV4.match(row[u"uuid"_s].toString()).hasMatch());
    QVERIFY(row[u"icon_name"_s].isNull());
    QCOMPARE(row[u"is_deleted"_s].toInt(), 0);
    QCOMPARE(row[u"created_at"_s].toString(), u"2024-05-01T08:30:00.250Z"_s);
    QCOMPARE(m_crypto.decrypt(row[u"name"_s].toString(), testKey()), u"Trabajo"_s);

    // From .250000 to .250731: the update's stamp needs six decimals, while created_at must keep
    // its three.
    m_clock.microseconds += 731;
    QCOMPARE(waitFor(m_db->updateCategory(first, u"Oficina"_s, testKey())), 1);
    QCOMPARE(waitFor(m_db->updateCategory(first + 100, u"x"_s, testKey())), 0);
    // The earlier row is a snapshot of the JSON output, so the update only shows after a new
    // query.
    row = sqlite3Rows(m_db->databasePath(), u"SELECT * FROM categories WHERE id = %1;"_s.arg(first)).first().toObject();
    QCOMPARE(m_crypto.decrypt(row[u"name"_s].toString(), testKey()), u"Oficina"_s);
    QCOMPARE(row[u"updated_at"_s].toString(), u"2024-05-01T08:30:00.250731Z"_s);
    QCOMPARE(row[u"created_at"_s].toString(), u"2024-05-01T08:30:00.250Z"_s);

    QCOMPARE(waitFor(m_db->deleteCategory(twin)), 1);
    const RecordList live = waitFor(m_db->getAllCategories());
    QCOMPARE(live.size(), 1);
    QCOMPARE(live.first()[u"id"_s].toLongLong(), first);
    QCOMPARE(sqlite3(m_db->databasePath(), u"SELECT is_deleted FROM categories WHERE id = %1;"_s.arg(twin)), u"1"_s);
}

void RecordsTest::deleteCategoryLeavesItsEntries()
{
    const qint64 category = waitFor(m_db->addCategory(u"Casa"_s, testKey()));
    const qint64 entry = waitFor(m_db->addPassword({{u"site"_s, u"s"_s}, {u"category_id"_s, category}}, testKey()));
    QCOMPARE(waitFor(m_db->deleteCategory(category)), 1);
    const RecordList entries = waitFor(m_db->getAllPasswords());
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first()[u"id"_s].toLongLong(), entry);
    // The entry stays live and keeps the id of a category that is now marked as deleted, so code
    // that reads entries must cope with a category that getAllCategories does not return.
    QCOMPARE(entries.first()[u"category_id"_s].toLongLong(), category);
}

void RecordsTest::idsAreNeverReused()
{
    const qint64 a = waitFor(m_db->addPassword({{u"site"_s, u"a"_s}}, testKey()));
    const qint64 b = waitFor(m_db->addPassword({{u"site"_s, u"b"_s}}, testKey()));
    waitFor(m_db->deletePassword(b));
    // Even a row removed behind the store's back does not give its id back (AUTOINCREMENT).
    sqlite3(m_db->databasePath(), u"DELETE FROM passwords WHERE id = %1;"_s.arg(b));
    // With a = 1 and b = 2, SQLite without AUTOINCREMENT would give the largest id left plus one,
    // which is 2 again. The new entry must get 3.
    const qint64 c = waitFor(m_db->addPassword({{u"site"_s, u"c"_s}}, testKey()));
    QVERIFY(a < b);
    QVERIFY(b < c);
}

void RecordsTest::invalidValuesWriteNothing_data()
{
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<bool>("lockedKey");
    QTest::newRow("site not text") << QVariantMap{{u"site"_s, 42}} << false;
    // The site is valid and only the password is not, so a write made field by field would leave a
    // trace in the dump.
    QTest::newRow("password not text") << QVariantMap{{u"site"_s, u"s"_s}, {u"password"_s, QStringList{u"x"_s}}}
                                       << false;
    QTest::newRow("url not text") << QVariantMap{{u"site"_s, u"s"_s}, {u"url"_s, true}} << false;
    QTest::newRow("category_id not a number")
        << QVariantMap{{u"site"_s, u"s"_s}, {u"category_id"_s, u"abc"_s}} << false;
    // The values are fine here; the failure has to come from the key.
    QTest::newRow("encryption fails") << QVariantMap{{u"site"_s, u"s"_s}} << true;
}

void RecordsTest::invalidValuesWriteNothing()
{
    QFETCH(QVariantMap, values);
    QFETCH(bool, lockedKey);
    const qint64 id = waitFor(m_db->addPassword({{u"site"_s, u"original"_s}}, testKey()));
    // Taken once the original entry is in place, so the comparison at the end covers the whole
    // database, not just the entry's row.
    const QString before = sqlite3Dump(m_db->databasePath());
    // A default-constructed VaultKey holds no usable key, so encryption fails with it.
    const VaultKey key = lockedKey ? VaultKey() : testKey();

    QVERIFY(!failureOf(m_db->addPassword(values, key)).isEmpty());
    // Aimed at an existing entry, since an unknown id could end as 0 rows changed and hide whether
    // the values were checked.
    QVERIFY(!failureOf(m_db->updatePassword(id, values, key)).isEmpty());
    QCOMPARE(sqlite3Dump(m_db->databasePath()), before);
}

void RecordsTest::recordsCarryEveryColumn()
{
    const qint64 category = waitFor(m_db->addCategory(u"Casa"_s, testKey()));
    waitFor(m_db->addPassword({{u"site"_s, u"s"_s}, {u"category_id"_s, category}}, testKey()));
    waitFor(m_db->addPassword({{u"site"_s, u"t"_s}}, testKey()));

    const RecordList entries = waitFor(m_db->getAllPasswords());
    QCOMPARE(entries.size(), 2);
    // Has to stay in alphabetical order: the record is a sorted map, and keys() returns its keys
    // in that order, not in the table's.
    const QStringList entryColumns{u"category_id"_s, u"created_at"_s, u"id"_s,       u"is_deleted"_s,
                                   u"notes"_s,       u"password"_s,   u"site"_s,     u"totp"_s,
                                   u"updated_at"_s,  u"url"_s,        u"username"_s, u"uuid"_s};
    for (const Record& entry : entries) {
        QCOMPARE(entry.keys(), entryColumns);
        QCOMPARE(entry[u"id"_s].typeId(), QMetaType::LongLong);
        QCOMPARE(entry[u"is_deleted"_s].toLongLong(), 0);
        QCOMPARE(entry[u"site"_s].typeId(), QMetaType::QString);
    }
    // True when exactly one of the two has a category, whichever comes first in the list.
    QVERIFY(entries[0][u"category_id"_s].isNull() != entries[1][u"category_id"_s].isNull());

    const RecordList categories = waitFor(m_db->getAllCategories());
    QCOMPARE(categories.size(), 1);
    QCOMPARE(categories.first().keys(), (QStringList{u"created_at"_s, u"icon_name"_s, u"id"_s, u"is_deleted"_s,
                                                     u"name"_s, u"updated_at"_s, u"uuid"_s}));
    QVERIFY(categories.first()[u"icon_name"_s].isNull());
    QCOMPARE(m_crypto.decrypt(categories.first()[u"name"_s].toString(), testKey()), u"Casa"_s);
}

// The list reads its own rows: decrypted, each says what the full record says (but the secret).
void RecordsTest::listedEntriesAgreeWithRecords()
{
    const VaultKey key = testKey();
    const qint64 category = waitFor(m_db->addCategory(u"Casa"_s, key));
    waitFor(m_db->addPassword({{u"site"_s, u"Ñandú"_s},
                               {u"username"_s, u"ana"_s},
                               {u"password"_s, u"clave: 1"_s},
                               {u"notes"_s, u"línea\notra"_s},
                               {u"url"_s, u"https://ñ.example"_s},
                               {u"totp"_s, u"JBSWY3DPEHPK3PXP"_s},
                               {u"category_id"_s, category}},
                              key));
    waitFor(m_db->addPassword({{u"site"_s, u"alfa"_s}}, key));
    const qint64 gone = waitFor(m_db->addPassword({{u"site"_s, u"borrada"_s}}, key));
    waitFor(m_db->deletePassword(gone));
    // Rows written by an older version may hold NULL where no value was given.
    sqlite3(m_db->databasePath(), u"UPDATE passwords SET url = NULL WHERE site IS NOT NULL AND category_id IS NULL;"_s);

    const DecryptedList listed =
        ::waitFor(EntryDecryptionService::decryptPasswords(waitFor(m_db->getListedPasswords()), key));
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed[0].site, u"alfa"_s); // sorted by lower-cased site
    QCOMPARE(listed[0].url, QString());
    QCOMPARE(listed[1].siteKey, u"ñandú"_s);
    QCOMPARE(listed[1].categoryId(), std::optional<qint64>(category));
    QVERIFY(!listed[0].categoryId());
    // Indexed by id because the decrypted list is sorted by site, while getAllPasswords has its
    // own order.
    QHash<qint64, Record> full;
    for (const Record& record : waitFor(m_db->getAllPasswords()))
        full.insert(record.value(u"id"_s).toLongLong(), EntryDecryptionService::decryptPasswordEntry(record, key));
    for (const DecryptedEntry& entry : listed) {
        Record expected = full.value(entry.id());
        // The list says only whether a secret exists. This has to be checked before the expected
        // totp is blanked below.
        QCOMPARE(entry.hasTotp(), !expected.value(u"totp"_s).isNull());
        expected.remove(u"uuid"_s);
        expected.remove(u"is_deleted"_s);
        expected.insert(u"totp"_s, QVariant());
        QCOMPARE(entry.toRecord(), expected);
    }
}

void RecordsTest::damagedListedField_data()
{
    QTest::addColumn<QString>("assignment");
    QTest::addColumn<QString>("failure"); // empty: the list loads
    QTest::addColumn<QString>("url");
    const QString notText = u"Registro dañado: el campo \"%1\" no es un texto"_s;
    // A NULL in notes makes the whole list fail, with a message that names the field. A NULL url,
    // two rows down, is accepted and reads as empty.
    QTest::newRow("notes NULL") << u"notes = NULL"_s << notText.arg(u"notes"_s) << QString();
    QTest::newRow("username a blob") << u"username = x''"_s << QString() << QString();
    QTest::newRow("url NULL") << u"url = NULL"_s << QString() << QString();
    // The value 7 lacks the three parts of a sealed text. The list still loads, with the failure
    // text in place of the url, so one unreadable field does not hide the other entries.
    QTest::newRow("url not encrypted") << u"url = 7"_s << QString() << CryptoService::kDecryptionFailure;
}

void RecordsTest::damagedListedField()
{
    QFETCH(QString, assignment);
    QFETCH(QString, failure);
    QFETCH(QString, url);
    const VaultKey key = testKey();
    waitFor(m_db->addPassword({{u"site"_s, u"s"_s}}, key));
    sqlite3(m_db->databasePath(), u"UPDATE passwords SET %1;"_s.arg(assignment));
    ConsoleCapture console;
    // Both outcomes are checked: a list that loads needs an empty expected failure, and an
    // exception needs the exact message. An unexpected exception therefore fails as well, since
    // its message does not match the empty text.
    try {
        const DecryptedList listed =
            ::waitFor(EntryDecryptionService::decryptPasswords(waitFor(m_db->getListedPasswords()), key));
        QVERIFY2(failure.isEmpty(), "the list loaded");
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().url, url);
    } catch (const AppError& error) {
        QCOMPARE(error.message(), failure);
    }
}

void RecordsTest::listIsReadInChunks_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<QList<int>>("chunks");
    // An empty store still calls the receiver once, with an empty chunk.
    QTest::newRow("none") << 0 << QList<int>{0};
    // Four entries in chunks of two end with the second full chunk; no empty one follows.
    QTest::newRow("whole chunks") << 4 << QList<int>{2, 2};
    QTest::newRow("a shorter last") << 5 << QList<int>{2, 2, 1};
}

void RecordsTest::listIsReadInChunks()
{
    QFETCH(int, entries);
    QFETCH(QList<int>, chunks);
    for (int i = 0; i < entries; ++i)
        waitFor(m_db->addPassword({{u"site"_s, u"s%1"_s.arg(i)}}, testKey()));
    QList<int> sizes;
    QList<qint64> ids;
    // The callback writes to the two local lists by reference, so they may be read only after
    // waitFor has returned.
    waitFor(m_db->readListedPasswords(2, [&sizes, &ids](QList<SealedEntry> chunk) {
        sizes.append(int(chunk.size()));
        for (const SealedEntry& entry : chunk)
            ids.append(entry.id);
    }));
    QCOMPARE(sizes, chunks);
    QList<qint64> listed;
    for (const SealedEntry& entry : waitFor(m_db->getListedPasswords()))
        listed.append(entry.id);
    QCOMPARE(ids, listed);
}

// Sites equal but for case keep the order they were read in (by id), across the workers' shares
// and the loader's chunks alike.
void RecordsTest::listSortIsStable()
{
    const QStringList sites{u"b"_s, u"A"_s, u"a"_s, u"B"_s, u"a"_s, u"c"_s, u"A"_s};
    QList<qint64> ids;
    for (const QString& site : sites)
        ids.append(waitFor(m_db->addPassword({{u"site"_s, site}}, testKey())));
    // The four spellings of "a" come first, in the order they were added (positions 1, 2, 4 and 6
    // in sites), then both of "b" (0 and 3), then "c" (5). An unstable sort could swap equal ones.
    const QList<qint64> expected{ids[1], ids[2], ids[4], ids[6], ids[0], ids[3], ids[5]};
    auto order = [](const DecryptedList& list) {
        QList<qint64> result;
        for (const DecryptedEntry& entry : list)
            result.append(entry.id());
        return result;
    };
    QCOMPARE(order(::waitFor(EntryDecryptionService::decryptPasswords(waitFor(m_db->getListedPasswords()), testKey()))),
             expected);
    QCOMPARE(order(::waitFor(EntryDecryptionService::loadPasswords(*m_db, testKey()))), expected);
    // Chunks of two split the seven entries as 2, 2, 2 and 1, so the equal sites arrive in
    // different chunks and the merge has to keep their order.
    const DecryptedList chunked = ::waitFor(EntryDecryptionService::loadPasswords(*m_db, testKey(), 2));
    QCOMPARE(order(chunked), expected);
    // A search visits the entries block by block and answers with display positions.
    for (const QString& key : {u"a"_s, u"b"_s, u"c"_s}) {
        // The reference answer, from a plain walk in display order: 0 to 3 for "a", 4 and 5 for
        // "b", 6 for "c". positionsWhere must return the same positions in the same ascending
        // order.
        QList<qsizetype> positions;
        for (qsizetype i = 0; i < chunked.size(); ++i) {
            if (chunked[i].siteKey == key)
                positions.append(i);
        }
        QCOMPARE(chunked.positionsWhere([&key](const DecryptedEntry& entry) { return entry.siteKey == key; }),
                 positions);
    }
}

// The generated main needs only the class declaration, so the two tests defined below it run as
// well.
QTEST_GUILESS_MAIN(RecordsTest)
// The vault's times come from the context's clock: a test that sets it sets what a saved entry records.
void RecordsTest::contextClockStampsSavedEntries()
{
    // Brings its own database and clock; m_clock has no part in these stamps.
    TestContext tc;
    DatabaseHelper& db = tc->database();
    const QVariantMap values{{u"site"_s, u"a"_s}, {u"username"_s, u"b"_s}, {u"password"_s, u"c"_s}};

    tc.clock.set(1262304000000000); // 2010-01-01T00:00:00Z
    const qint64 id = waitFor(db.addPassword(values, testKey()));
    Record row = rawPasswordOf(db, id);
    QCOMPARE(row[u"created_at"_s].toString(), u"2010-01-01T00:00:00.000Z"_s);
    QCOMPARE(row[u"updated_at"_s].toString(), u"2010-01-01T00:00:00.000Z"_s);

    // The clock is now well past the stored stamp, so the update takes its time as it is: 90
    // seconds give 00:01:30, and created_at stays.
    tc.clock.set(1262304090000000); // 90 s later
    QCOMPARE(waitFor(db.updatePassword(id, values, testKey())), 1);
    row = rawPasswordOf(db, id);
    QCOMPARE(row[u"created_at"_s].toString(), u"2010-01-01T00:00:00.000Z"_s);
    QCOMPARE(row[u"updated_at"_s].toString(), u"2010-01-01T00:01:30.000Z"_s);
}

// The row's uuid and every field's nonce are drawn from the random source the database is given.
void RecordsTest::randomSourceGivesUuidsAndNonces()
{
    // Each byte equals its position in the sequence, so a value found in the row shows which draw
    // it came from.
    QByteArray sequence;
    for (int i = 0; i < 256; ++i)
        sequence.append(char(i));
    SequenceRandomSource random(sequence);
    QTemporaryDir dir;
    // A second database in its own folder, because the one from init draws from the system's
    // random source. The source is declared before it and so is destroyed after it.
    DatabaseHelper db(dir.path(), m_clock, random);
    const qint64 id =
        waitFor(db.addPassword({{u"site"_s, u"a"_s}, {u"username"_s, u"b"_s}, {u"password"_s, u"c"_s}}, testKey()));

    const Record row = rawPasswordOf(db, id);
    // Bytes 0..15, with the version (4) and variant bits set.
    QCOMPARE(row[u"uuid"_s].toString(), u"00010203-0405-4607-8809-0a0b0c0d0e0f"_s);
    // The site is encrypted next, with the 12 bytes that follow as its nonce.
    const QByteArray nonce = QByteArray::fromBase64(row[u"site"_s].toString().section(u':', 0, 0).toLatin1());
    // The uuid used up bytes 0 to 15, so the nonce is bytes 16 to 27. An extra draw before or
    // between the two would shift both expectations, so the order of the draws is fixed by this
    // test.
    QCOMPARE(nonce, sequence.mid(16, 12));
    QCOMPARE(m_crypto.decrypt(row[u"site"_s].toString(), testKey()), u"a"_s);
}

#include "records_test.moc"
