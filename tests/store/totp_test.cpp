// The one-time code secret in the vault file: the migration of files written before it, how it is
// stored, and how it travels in change records and merges without ever being lost to a writer
// that does not know it.
#include "crypto/crypto_service.h"
#include "store/entry_decryption_service.h"
#include "store/key_record.h"
#include "store/vault_columns.h"
#include "store_test_util.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// The base32 part JBSWY3DP is what storedEncryptedOrNull searches for in the stored text, so
// changing this secret means changing those checks too, or they would pass without proving
// anything.
const QString kSecret = u"otpauth://totp/ACME:ana?secret=JBFHX9CSUMMI2IFV&issuer=ACME&algorithm=SHA1&digits=6"
                        "&period=30"_s;
const QString kOtherSecret = u"otpauth://totp/?secret=GEZDGNBVGY3TQOJQ&algorithm=SHA1&digits=6&period=30"_s;

// An invalid QVariant, the default, leaves the "totp" key out of the map, while an empty string is
// a valid QVariant and puts the key in with empty text. updateKeepsOrReplacesTheSecret depends on
// that difference: a missing key keeps the stored secret, an empty one clears it.
QVariantMap entry(const QString& site, const QVariant& totp = {})
{
    QVariantMap values{{u"site"_s, site}, {u"username"_s, u"ana"_s}, {u"password"_s, u"clave"_s}};
    if (totp.isValid())
        values.insert(u"totp"_s, totp);
    return values;
}

// Reads the column with the sqlite3 command instead of DatabaseHelper, so the result is the text
// as stored, still encrypted. COALESCE turns an SQL NULL into the word NULL, which keeps it apart
// from an empty string in the command's output.
QString sealedTotp(const QString& path, qint64 id)
{
    return sqlite3(path, u"SELECT COALESCE(totp, 'NULL') FROM passwords WHERE id = %1;"_s.arg(id));
}

QString decryptedTotp(DatabaseHelper& db, qint64 id, const VaultKey& key)
{
    for (const Record& record : waitFor(db.getAllPasswords())) {
        if (record.value(u"id"_s).toLongLong() == id)
            return EntryDecryptionService::decryptPasswordEntry(record, key).value(u"totp"_s).toString();
    }
    // A marker text instead of an empty string, so a missing entry cannot pass for one that has no
    // secret.
    return u"(no such entry)"_s;
}

// Builds a server record for applyServerChanges. It has no "totp" key unless the patch brings one,
// and its fields are short plain texts because no test here decrypts them. The updated_at in 2099
// makes the record later than a row written at a present-day clock.
QJsonObject entryRecord(const QString& uuid, const QJsonObject& patch)
{
    QJsonObject change{{u"uuid"_s, uuid},
                       {u"site"_s, u"s"_s},
                       {u"username"_s, u"u"_s},
                       {u"password"_s, u"p"_s},
                       {u"notes"_s, u""_s},
                       {u"url"_s, QJsonValue()},
                       {u"is_deleted"_s, false},
                       {u"created_at"_s, u"2024-04-01T00:00:00.000Z"_s},
                       {u"updated_at"_s, u"2099-05-02T00:00:00.000Z"_s},
                       {u"category_uuid"_s, QJsonValue()}};
    // insert replaces the value of a key already there, so a patch with site "cambiado" overrides
    // the "s" above, and a new key such as "totp" is added.
    for (auto it = patch.begin(); it != patch.end(); ++it)
        change.insert(it.key(), it.value());
    return change;
}

} // namespace

// Each slot works on its own temporary folder or TestContext, so the order of the tests does not
// matter. The slot ending in _data fills the table of the slot with the same name, which then runs
// once for each row.
class TotpStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void versionThreeFileIsMigratedOnce();
    void storedEncryptedOrNull();
    void updateKeepsOrReplacesTheSecret();
    void changeRecordsCarryTheSecret();
    void mergeLeavesTheSecretToRecordsThatNameIt_data();
    void mergeLeavesTheSecretToRecordsThatNameIt();
    void rekeyMovesTheSecret();
};

// A file written by the version before the secret: every row, the counter and the key record stay
// as they were, the column is added empty, and the file is then of this version.
void TotpStoreTest::versionThreeFileIsMigratedOnce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"passwords.db"_s);
    QVERIFY(QFile::copy(QFINDTESTDATA("../data/vault/version3.db"), path));
    // QFile::copy carries over the permissions of the source, so a copy of read-only test data
    // could not be migrated without this.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    // The columns are named because the migration adds one to this table, and SELECT * would then
    // differ before and after. The categories table gains none, so SELECT * serves there.
    const QString rowsBefore =
        sqlite3(path, u"SELECT id, uuid, category_id, site, username, password, notes, url, is_deleted, created_at, "
                      "updated_at, change_seq FROM passwords ORDER BY id;"_s);
    const QString categoriesBefore = sqlite3(path, u"SELECT * FROM categories ORDER BY id;"_s);
    QCOMPARE(sqlite3(path, u"PRAGMA user_version;"_s), u"3"_s);

    const VaultKey key = testKey(3);
    {
        DatabaseHelper db(dir.path(), systemClock(), systemRandom());
        waitFor(db.open());
        QCOMPARE(sqlite3(path, u"PRAGMA user_version;"_s), u"4"_s);
        QCOMPARE(sqlite3(path, u"SELECT id, uuid, category_id, site, username, password, notes, url, is_deleted, "
                               "created_at, updated_at, change_seq FROM passwords ORDER BY id;"_s),
                 rowsBefore);
        QCOMPARE(sqlite3(path, u"SELECT * FROM categories ORDER BY id;"_s), categoriesBefore);
        // All three rows count here, while getAllPasswords below returns two: the migration has to
        // reach rows that the list leaves out as well.
        QCOMPARE(sqlite3(path, u"SELECT COUNT(*) FROM passwords WHERE totp IS NULL;"_s), u"3"_s);
        QCOMPARE(sqlite3(path, u"SELECT last_change, sent_change FROM sync_state;"_s), u"8|2"_s);
        const std::optional<KeyRecord> record = waitFor(db.readKeyRecord());
        QVERIFY(record);
        QCOMPARE(record->salt, u"c2FsdC1kZS1wcnVlYmE="_s);
        QCOMPARE(record->generation, 1);

        // What was written before still reads, and nothing counts as unsent that was sent.
        const RecordList live = waitFor(db.getAllPasswords());
        QCOMPARE(live.size(), 2);
        QStringList notes;
        for (const Record& row : live) {
            const Record plain = EntryDecryptionService::decryptPasswordEntry(row, key);
            QVERIFY(plain.value(u"totp"_s).isNull());
            notes.append(plain.value(u"notes"_s).toString());
        }
        QVERIFY(notes.contains(u"Año nuevo 😀\nsegunda línea"_s));
        // The last change matches the 8 in sync_state, so the migration itself took no number from
        // the counter.
        QCOMPARE(waitFor(db.getUnsentChanges(100)).lastChange, 8);

        // A migrated row must also accept a secret: the decrypted values go back with "totp"
        // added, and exactly one row changes.
        const qint64 id = live.first().value(u"id"_s).toLongLong();
        QVariantMap values = EntryDecryptionService::decryptPasswordEntry(live.first(), key);
        values.insert(u"totp"_s, kSecret);
        QCOMPARE(waitFor(db.updatePassword(id, values, key)), 1);
        QCOMPARE(decryptedTotp(db, id, key), kSecret);
    }
    // Opened again, the file is of this version: nothing runs twice.
    const QString dump = sqlite3Dump(path);
    {
        DatabaseHelper db(dir.path(), systemClock(), systemRandom());
        waitFor(db.open());
        QCOMPARE(waitFor(db.getAllPasswords()).size(), 2);
    }
    // Comparing whole dumps also catches a second opening that rewrites a row with the same
    // visible values but a new change number or date.
    QCOMPARE(sqlite3Dump(path), dump);
}

void TotpStoreTest::storedEncryptedOrNull()
{
    TestContext ctx;
    DatabaseHelper& db = ctx->database();
    const VaultKey key = testKey();
    const qint64 with = waitFor(db.addPassword(entry(u"con"_s, kSecret), key));
    const qint64 empty = waitFor(db.addPassword(entry(u"vacío"_s, u""_s), key));
    const qint64 without = waitFor(db.addPassword(entry(u"sin"_s), key));
    const QString path = db.databasePath();

    const QString sealed = sealedTotp(path, with);
    QVERIFY(sealed != u"NULL"_s);
    QVERIFY(!sealed.contains(u"JBSWY3DP"_s));
    // The dump covers the other columns and tables too, so a plain copy of the secret outside its
    // own column would also be found.
    QVERIFY(!sqlite3Dump(path).contains(u"JBSWY3DP"_s));
    QCOMPARE(sealedTotp(path, empty), u"NULL"_s);
    QCOMPARE(sealedTotp(path, without), u"NULL"_s);
    QCOMPARE(decryptedTotp(db, with, key), kSecret);

    // The list learns only which entries have a secret; the entry opened gets it.
    const DecryptedList listed =
        ::waitFor(EntryDecryptionService::decryptPasswords(waitFor(db.getListedPasswords()), key));
    QCOMPARE(listed.size(), 3);
    for (const DecryptedEntry& item : listed) {
        const bool hasOne = item.site == u"con"_s;
        // hasTotp is true for "con" although its record holds no secret, as the next check shows.
        // The value comes in two later steps: getTotpSecret fetches the sealed text, and
        // withSecret decrypts it into the record.
        QCOMPARE(item.hasTotp(), hasOne);
        const Record values = item.toRecord();
        QVERIFY(values.value(u"totp"_s).isNull());
        const QString sealedNow = waitFor(db.getTotpSecret(item.id()));
        QCOMPARE(sealedNow, hasOne ? sealed : QString());
        QCOMPARE(EntryDecryptionService::withSecret(values, sealedNow, key).value(u"totp"_s).toString(),
                 hasOne ? kSecret : QString());
    }
    // An unknown id gives the same empty result as an entry without a secret, so a caller cannot
    // tell the two apart from this value.
    QCOMPARE(waitFor(db.getTotpSecret(9999)), QString());
}

void TotpStoreTest::updateKeepsOrReplacesTheSecret()
{
    TestContext ctx;
    DatabaseHelper& db = ctx->database();
    const VaultKey key = testKey();
    const qint64 id = waitFor(db.addPassword(entry(u"sitio"_s, kSecret), key));

    // Values that do not name the secret leave it.
    QCOMPARE(waitFor(db.updatePassword(id, entry(u"sitio 2"_s), key)), 1);
    QCOMPARE(decryptedTotp(db, id, key), kSecret);
    QCOMPARE(waitFor(db.updatePassword(id, entry(u"sitio 3"_s, kOtherSecret), key)), 1);
    QCOMPARE(decryptedTotp(db, id, key), kOtherSecret);
    // The key is present with empty text, so the secret is removed and the column becomes NULL,
    // not an encrypted empty string.
    QCOMPARE(waitFor(db.updatePassword(id, entry(u"sitio 4"_s, u""_s), key)), 1);
    QCOMPARE(sealedTotp(db.databasePath(), id), u"NULL"_s);
}

void TotpStoreTest::changeRecordsCarryTheSecret()
{
    TestContext ctx;
    DatabaseHelper& db = ctx->database();
    const VaultKey key = testKey();
    const qint64 with = waitFor(db.addPassword(entry(u"con"_s, kSecret), key));
    waitFor(db.addPassword(entry(u"sin"_s), key));
    const QString path = db.databasePath();
    const QString withUuid = sqlite3(path, u"SELECT uuid FROM passwords WHERE id = %1;"_s.arg(with));
    const LocalChanges changes = waitFor(db.getUnsentChanges(10));
    QCOMPARE(changes.passwordChanges.size(), 2);
    for (const OrderedJson& change : changes.passwordChanges) {
        // The order is checked on the text itself because a QJsonObject does not keep the order in
        // which keys were written. A missing "totp" fails the first check, since indexOf then
        // gives -1, which is less than the position of the url.
        const QString text = QString::fromUtf8(change.toCompactJson());
        // In wire order: right after the url, before is_deleted.
        QVERIFY2(text.indexOf(u"\"url\":"_s) < text.indexOf(u"\"totp\":"_s), qPrintable(text));
        QVERIFY2(text.indexOf(u"\"totp\":"_s) < text.indexOf(u"\"is_deleted\":"_s), qPrintable(text));
        const QJsonObject object = parseObject(text);
        // The sealed text travels exactly as stored. For the other entry the key must be present
        // with null: a missing key would read as undefined, which is not equal to QJsonValue().
        if (object.value(u"uuid"_s).toString() == withUuid)
            QCOMPARE(object.value(u"totp"_s).toString(), sealedTotp(path, with));
        else
            QCOMPARE(object.value(u"totp"_s), QJsonValue());
    }
}

void TotpStoreTest::mergeLeavesTheSecretToRecordsThatNameIt_data()
{
    QTest::addColumn<QJsonValue>("incoming"); // undefined: the record has no "totp" key
    QTest::addColumn<QString>("expected");    // the stored text afterwards, "NULL", or "$LOCAL"
    // Undefined and null are different values here: the first stands for a record whose writer
    // does not know the secret, the second for one that says there is none.
    QTest::newRow("without the key: the local secret stays") << QJsonValue(QJsonValue::Undefined) << u"$LOCAL"_s;
    QTest::newRow("null: no secret") << QJsonValue() << u"NULL"_s;
    QTest::newRow("a text: that secret") << QJsonValue(u"c2VsbGFkbw=="_s) << u"c2VsbGFkbw=="_s;
}

void TotpStoreTest::mergeLeavesTheSecretToRecordsThatNameIt()
{
    QFETCH(QJsonValue, incoming);
    QFETCH(QString, expected);
    TestContext ctx;
    DatabaseHelper& db = ctx->database();
    const qint64 id = waitFor(db.addPassword(entry(u"sitio"_s, kSecret), testKey()));
    const QString path = db.databasePath();
    const QString uuid = sqlite3(path, u"SELECT uuid FROM passwords WHERE id = %1;"_s.arg(id));
    // The sealed text is only known once the entry has been added, so the data rows write "$LOCAL"
    // and it is replaced by this value when comparing.
    const QString local = sealedTotp(path, id);

    // The changed site proves that the record was applied. Without it, the row that expects the
    // local secret to stay would also pass if the merge had ignored the whole record.
    QJsonObject patch{{u"site"_s, u"cambiado"_s}};
    if (!incoming.isUndefined())
        patch.insert(u"totp"_s, incoming);
    waitFor(db.applyServerChanges(QJsonArray{entryRecord(uuid, patch)}, QJsonArray()));
    QCOMPARE(sqlite3(path, u"SELECT site FROM passwords WHERE id = %1;"_s.arg(id)), u"cambiado"_s);
    QCOMPARE(sealedTotp(path, id), expected == u"$LOCAL"_s ? local : expected);

    // A new entry from a record without the key has no secret.
    const QString newUuid = u"0d6f2a8e-0c4b-4e8f-9a51-3f1d2b7c9e10"_s;
    waitFor(db.applyServerChanges(QJsonArray{entryRecord(newUuid, {})}, QJsonArray()));
    QCOMPARE(sqlite3(path, u"SELECT COALESCE(totp, 'NULL') FROM passwords WHERE uuid = '%1';"_s.arg(newUuid)),
             u"NULL"_s);
}

// A change of the master password moves the secret with every other text; an entry without one
// keeps none.
void TotpStoreTest::rekeyMovesTheSecret()
{
    TestContext ctx;
    DatabaseHelper& db = ctx->database();
    const VaultKey oldKey = testKey(1);
    const VaultKey newKey = testKey(2);
    const qint64 with = waitFor(db.addPassword(entry(u"con"_s, kSecret), oldKey));
    const qint64 without = waitFor(db.addPassword(entry(u"sin"_s), oldKey));
    const QString before = sealedTotp(db.databasePath(), with);

    // The pages a key move uploads hold the secret under the new key.
    const RekeyedPage page = waitFor(db.reencryptedPage(oldKey, newKey, RekeyCursor{}, 100));
    QCOMPARE(page.passwordChanges.size(), 2);
    // The page is built before rekey runs, so the file is still under the old key while these
    // records must already open with the new one.
    FieldDecryptor underNew(newKey);
    for (const OrderedJson& change : page.passwordChanges) {
        const QJsonObject object = parseObject(QString::fromUtf8(change.toCompactJson()));
        // The site is encrypted as well, so it has to be decrypted to tell which entry a record
        // belongs to.
        const bool hasOne = underNew.decrypt(object.value(u"site"_s).toString()) == u"con"_s;
        if (hasOne)
            QCOMPARE(underNew.decrypt(object.value(u"totp"_s).toString()), kSecret);
        else
            QVERIFY(object.value(u"totp"_s).isNull());
    }

    waitFor(
        db.rekey(oldKey, newKey, KeyRecord{u"c2FsdA=="_s, u"aGFzaA=="_s, 2, QString()}, VaultRekeyer::Changes::Keep));
    // A different sealed text alone could also be a damaged one, so the next check decrypts it
    // with the new key and expects the same secret.
    QVERIFY(sealedTotp(db.databasePath(), with) != before);
    QCOMPARE(decryptedTotp(db, with, newKey), kSecret);
    QCOMPARE(sealedTotp(db.databasePath(), without), u"NULL"_s);
}

QTEST_GUILESS_MAIN(TotpStoreTest)
#include "totp_test.moc"
