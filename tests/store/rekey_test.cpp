// Moving the vault to another key: every field of every row, in one transaction that either
// happens whole or leaves the file as it was; the pages of re-encrypted change records; the key
// record kept beside the fields. What was written is read back with the sqlite3 command.
#include "store_test_util.h"

#include "crypto/crypto_service.h"

#include <QMutex>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

// QCOMPARE finds this overload by argument lookup and prints a failed comparison of records with
// it. The token is reduced to whether there is one, and the record's second field is left out, so
// two records that differ only there print alike.
char* toString(const KeyRecord& record)
{
    return QTest::toString(u"{salt %1, generation %2, %3}"_s.arg(record.salt)
                               .arg(record.generation)
                               .arg(record.apiToken.isEmpty() ? u"no token"_s : u"token"_s));
}

namespace {

// These names serve as column names in the file and as keys of the change records. A column
// missing here is expected to pass through a rekey unchanged, so a newly encrypted column has to
// be added or the comparisons fail.
const QStringList kEntryFields{u"site"_s, u"username"_s, u"password"_s, u"notes"_s, u"url"_s};
const QStringList kCategoryFields{u"name"_s};
const QStringList kTables{u"categories"_s, u"passwords"_s};

// The two records differ in each of their four fields, so a field left over from one cannot pass
// for the other's.
const KeyRecord kRecordA{u"c2FsLWFudGlndWEtMTIzNA=="_s, u"aGFzaC1hbnRpZ3VhLWRlLWxhLWNsYXZlLTAwMDAwMDA="_s, 1,
                         u"token-cifrado-a"_s};
const KeyRecord kRecordB{u"c2FsLW51ZXZhLTU2Nzg5MA=="_s, u"aGFzaC1udWV2YS1kZS1sYS1jbGF2ZS0xMTExMTExMTE="_s, 2,
                         u"token-cifrado-b"_s};

VaultKey oldKey()
{
    return testKey(1);
}

VaultKey newKey()
{
    return testKey(2);
}

const QStringList& encryptedFieldsOf(const QString& table)
{
    return table == u"categories"_s ? kCategoryFields : kEntryFields;
}

// Ordered by id, so that the same index means the same row in snapshots taken before and after a
// rekey.
QJsonArray rowsOf(const QString& path, const QString& table)
{
    return sqlite3Rows(path, u"SELECT * FROM %1 ORDER BY id;"_s.arg(table));
}

// Takes deleted rows too, as the query has no condition. UNION ALL gives no order to rely on, so
// the result is sorted before it is compared.
QStringList uuidsOf(const QString& path)
{
    return sqlite3(path, u"SELECT uuid FROM categories UNION ALL SELECT uuid FROM passwords;"_s)
        .split(u'\n', Qt::SkipEmptyParts);
}

QStringList uuidsOf(const QList<OrderedJson>& records)
{
    QStringList uuids;
    for (const OrderedJson& record : records)
        uuids.append(record.find(u"uuid"_s)->toString());
    return uuids;
}

QStringList uuidsOf(const LocalChanges& changes)
{
    return uuidsOf(changes.categoryChanges) + uuidsOf(changes.passwordChanges);
}

// Keeps the order of the members, so comparing two results checks the order of the keys as well as
// their names.
QStringList keysOf(const OrderedJson& record)
{
    QStringList keys;
    for (const auto& member : record.members())
        keys.append(member.first);
    return keys;
}

// The stored text is parts joined by colons with the nonce first; for "n:c:t" this gives "n".
QString nonceOf(const QString& encrypted)
{
    return encrypted.section(u':', 0, 0);
}

// Empty notes and url and an absent category leave their key out of the map, while site, username
// and password are put in even when empty, as the username of "Foro" is.
QVariantMap entry(const QString& site, const QString& username, const QString& password, const QString& notes = {},
                  const QString& url = {}, const QVariant& categoryId = {})
{
    QVariantMap values{{u"site"_s, site}, {u"username"_s, username}, {u"password"_s, password}};
    if (!notes.isEmpty())
        values.insert(u"notes"_s, notes);
    if (!url.isEmpty())
        values.insert(u"url"_s, url);
    if (categoryId.isValid())
        values.insert(u"category_id"_s, categoryId);
    return values;
}

// Adds `count` entries, queued together so that they share commits.
void addEntries(DatabaseHelper& db, const VaultKey& key, int count)
{
    QList<QFuture<qint64>> adds;
    for (int i = 0; i < count; ++i)
        adds.append(db.addPassword(entry(u"sitio %1"_s.arg(i), u"usuario%1@correo.example"_s.arg(i),
                                         u"clave-%1"_s.arg(i), i % 3 == 0 ? u"nota %1"_s.arg(i) : QString()),
                                   key));
    for (auto& add : adds)
        waitFor(add);
}

void addCategories(DatabaseHelper& db, const VaultKey& key, int count)
{
    for (int i = 0; i < count; ++i)
        waitFor(db.addCategory(u"categoría %1"_s.arg(i), key));
}

// A vault with something of every kind a rekey must carry across: categories and entries, deleted
// ones, an entry in a deleted category, empty notes and urls, texts beyond ASCII (a leading U+FEFF
// among them), a row merged from the server with a NULL url, and both rows the server has taken
// and rows it has not.
void fillVault(DatabaseHelper& db, const VaultKey& key)
{
    const qint64 work = waitFor(db.addCategory(u"Trabajo"_s, key));
    const qint64 home = waitFor(db.addCategory(u"Casa de campo · ñ"_s, key));
    const qint64 old = waitFor(db.addCategory(u"Vieja"_s, key));
    waitFor(db.addPassword(entry(u"Banco Ñandú"_s, u"josé"_s, u"p4ss €"_s, u"notas 🙂\nsegunda línea"_s,
                                 u"https://banco.example/straße"_s, work),
                           key));
    waitFor(db.addPassword(entry(u"Correo"_s, u"ana"_s, u"x"_s), key));
    // The three categories and two entries added so far are marked as sent. Deleting "Vieja" below
    // then changes a row that had already been sent.
    waitFor(db.markSent(waitFor(db.getUnsentChanges(1000)).lastChange));

    const qint64 forum = waitFor(
        db.addPassword(entry(u"Foro"_s, QString(), u"viejo"_s, u"\uFEFFcon marca inicial"_s, QString(), old), key));
    waitFor(db.deletePassword(forum));
    waitFor(db.deleteCategory(old));
    waitFor(db.addPassword(entry(u"日本語のサイト"_s, u"用户"_s, u"pässwörd"_s, QString(), QString(), home), key));

    // The merged fields are encrypted here under the vault's own key; under another key a later
    // rekey of this vault would fail. The empty notes and null url give the rekey both kinds of
    // field without text.
    const CryptoService crypto;
    const QJsonObject merged{{u"uuid"_s, u"0d6f2a8e-0c4b-4e8f-9a51-3f1d2b7c9e10"_s},
                             {u"site"_s, crypto.encrypt(u"Servidor"_s, key)},
                             {u"username"_s, crypto.encrypt(u"srv"_s, key)},
                             {u"password"_s, crypto.encrypt(u"s"_s, key)},
                             {u"notes"_s, u""_s},
                             {u"url"_s, QJsonValue()},
                             {u"is_deleted"_s, false},
                             {u"created_at"_s, u"2024-04-01T00:00:00.000Z"_s},
                             {u"updated_at"_s, u"2024-04-02T00:00:00.000Z"_s},
                             {u"category_uuid"_s, QJsonValue()}};
    waitFor(db.applyServerChanges(QJsonArray{merged}, {}));
}

enum class Plant {
    EntryUnderThirdKey,
    CategoryUnderThirdKey,
    DeletedEntryUnderThirdKey,
    TextNeverEncrypted,
    TagAltered,
};

} // namespace

Q_DECLARE_METATYPE(VaultRekeyer::Changes)
Q_DECLARE_METATYPE(Plant)

class RekeyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void rekeyMovesEveryField();
    void changeMarks_data();
    void changeMarks();
    void undecryptableFieldChangesNothing_data();
    void undecryptableFieldChangesNothing();
    void progressCountsEveryRow_data();
    void progressCountsEveryRow();
    void pagesCoverEveryRowOnce_data();
    void pagesCoverEveryRowOnce();
    void keyRecordRoundTrip_data();
    void keyRecordRoundTrip();
    void versionTwoFileGetsTheKeyTable();

private:
    // Goes through m_db, so it cannot be called between m_db.reset() and the next open;
    // versionTwoFileGetsTheKeyTable builds the path itself in that gap.
    QString path() const { return m_db->databasePath(); }

    std::unique_ptr<QTemporaryDir> m_dir;
    ManualClock m_clock;
    std::unique_ptr<DatabaseHelper> m_db;
};

// QtTest calls this before each data row, so a row starts with a new file in a new directory.
// progressCountsEveryRow relies on that when it deletes rows by id.
void RekeyTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_db = std::make_unique<DatabaseHelper>(m_dir->path(), m_clock, systemRandom());
}

// QtTest runs this after a failed test as well. The database is closed first, since removing a
// directory while a file in it is open can fail on some platforms.
void RekeyTest::cleanup()
{
    m_db.reset();
    m_dir.reset();
}

// Takes both tables as JSON before and after the rekey and compares them column by column: a plain
// column must be identical, an empty or NULL field must stay as it was, and a text must open under
// the new key, to the same plain text, and no longer under the old one.
void RekeyTest::rekeyMovesEveryField()
{
    fillVault(*m_db, oldKey());
    waitFor(m_db->saveKeyRecord(kRecordA));
    QList<QJsonArray> before;
    for (const QString& table : kTables)
        before.append(rowsOf(path(), table));

    waitFor(m_db->rekey(oldKey(), newKey(), kRecordB, VaultRekeyer::Changes::Keep));

    FieldDecryptor underOld(oldKey());
    FieldDecryptor underNew(newKey());
    QSet<QString> nonces; // of every text before and after: none may come twice
    int moved = 0;
    for (qsizetype t = 0; t < kTables.size(); ++t) {
        const QString& table = kTables[t];
        const QJsonArray after = rowsOf(path(), table);
        QCOMPARE(after.size(), before[t].size());
        for (qsizetype i = 0; i < after.size(); ++i) {
            const QJsonObject was = before[t][i].toObject();
            const QJsonObject now = after[i].toObject();
            QCOMPARE(now.keys(), was.keys());
            for (const QString& column : now.keys()) {
                // The id arrives as a JSON number, for which QJsonValue::toString() gives an empty
                // string; hence the detour through QVariant.
                const QString where = u"%1 %2 %3"_s.arg(table, was[u"id"_s].toVariant().toString(), column);
                if (!encryptedFieldsOf(table).contains(column)) {
                    // uuid, times, category link, deletion mark and change number stay.
                    QVERIFY2(now[column] == was[column], qPrintable(where));
                    continue;
                }
                // toString() is empty for null as well, so one condition covers NULL and ''. The
                // comparison below still tells them apart, and a NULL turned into '' fails.
                if (was[column].isNull() || was[column].toString().isEmpty()) {
                    QVERIFY2(now[column] == was[column], qPrintable(where));
                    continue;
                }
                const QString oldText = was[column].toString();
                const QString newText = now[column].toString();
                const std::optional<QString> plain = underOld.tryDecrypt(oldText);
                // Needed before the next comparison: two empty optionals are equal, so a text that
                // opens under neither key would otherwise pass there.
                QVERIFY2(plain.has_value(), qPrintable(where));
                QCOMPARE(underNew.tryDecrypt(newText), plain);
                QVERIFY2(!underOld.tryDecrypt(newText), qPrintable(where));
                // The old nonce is inserted before the new one is checked, so a rekey that kept a
                // field's nonce fails at once. For the 20 texts of this vault the set ends with 40
                // nonces.
                for (const QString& nonce : {nonceOf(oldText), nonceOf(newText)}) {
                    QVERIFY2(!nonces.contains(nonce), qPrintable(where));
                    nonces.insert(nonce);
                }
                ++moved;
            }
        }
    }
    // 3 category names; the entries' texts that are not empty: 5 of the first, 3 of each other.
    QCOMPARE(moved, 3 + 5 + 3 + 3 + 3 + 3);
    // Record A was saved before the rekey, so reading B here shows that the rekey itself replaced
    // the record.
    QCOMPARE(waitFor(m_db->readKeyRecord()).value(), kRecordB);
}

void RekeyTest::changeMarks_data()
{
    QTest::addColumn<VaultRekeyer::Changes>("changes");
    QTest::newRow("keep") << VaultRekeyer::Changes::Keep;
    QTest::newRow("mark all") << VaultRekeyer::Changes::MarkAll;
}

void RekeyTest::changeMarks()
{
    QFETCH(VaultRekeyer::Changes, changes);
    fillVault(*m_db, oldKey());
    const QStringList unsentBefore = uuidsOf(waitFor(m_db->getUnsentChanges(1000)));
    const QStringList all = uuidsOf(path());
    // With everything already unsent, Keep and MarkAll would give the same list; with nothing
    // unsent, Keep would compare two empty lists.
    QVERIFY(!unsentBefore.isEmpty() && unsentBefore.size() < all.size());
    // sync_state is read along with the rows' change numbers, so that Keep is held to leaving both
    // alone. The second query has no change numbers, since MarkAll may alter those but not
    // updated_at.
    const QString marksSql = u"SELECT uuid, updated_at, change_seq FROM categories UNION ALL "
                             "SELECT uuid, updated_at, change_seq FROM passwords; SELECT * FROM sync_state;"_s;
    const QString timesSql =
        u"SELECT uuid, updated_at FROM categories UNION ALL SELECT uuid, updated_at FROM passwords;"_s;
    const QString marksBefore = sqlite3(path(), marksSql);
    const QString timesBefore = sqlite3(path(), timesSql);

    waitFor(m_db->rekey(oldKey(), newKey(), kRecordB, changes));

    const LocalChanges unsent = waitFor(m_db->getUnsentChanges(1000));
    QCOMPARE(sqlite3(path(), timesSql), timesBefore);
    if (changes == VaultRekeyer::Changes::Keep) {
        // Neither side is sorted: Keep must preserve the order of the unsent rows too.
        QCOMPARE(uuidsOf(unsent), unsentBefore);
        QCOMPARE(sqlite3(path(), marksSql), marksBefore);
    } else {
        QStringList sorted = uuidsOf(unsent);
        sorted.sort();
        QStringList expected = all;
        expected.sort();
        QCOMPARE(sorted, expected);
        QVERIFY(!unsent.more);
        // Under the new key, as they will be sent.
        FieldDecryptor underNew(newKey());
        // Looking at the site is enough to tell the key, as fillVault gives every entry a site
        // that is not empty.
        for (const OrderedJson& record : unsent.passwordChanges)
            QVERIFY(underNew.tryDecrypt(record.find(u"site"_s)->toString()).has_value());
        // Nothing more to send once the server has taken them.
        waitFor(m_db->markSent(unsent.lastChange));
        QVERIFY(uuidsOf(waitFor(m_db->getUnsentChanges(1000))).isEmpty());
    }
}

void RekeyTest::undecryptableFieldChangesNothing_data()
{
    QTest::addColumn<Plant>("plant");
    // Each in the last row of its table: the rows before it are already rewritten when it fails.
    QTest::newRow("entry under a third key") << Plant::EntryUnderThirdKey;
    QTest::newRow("category under a third key") << Plant::CategoryUnderThirdKey;
    QTest::newRow("deleted entry under a third key") << Plant::DeletedEntryUnderThirdKey;
    QTest::newRow("url never encrypted") << Plant::TextNeverEncrypted;
    QTest::newRow("tag altered") << Plant::TagAltered;
}

// Spoils one row, takes a snapshot of the file, and expects the rekey to fail with an AppError and
// leave the snapshot true. An error of another type is not caught by failureOf.
void RekeyTest::undecryptableFieldChangesNothing()
{
    QFETCH(Plant, plant);
    fillVault(*m_db, oldKey());
    // More than one batch: a batch has been written and reported when the last row fails.
    addEntries(*m_db, oldKey(), VaultRekeyer::kBatch + 20);
    waitFor(m_db->saveKeyRecord(kRecordA));
    const VaultKey third = testKey(3);
    switch (plant) {
    case Plant::EntryUnderThirdKey:
        waitFor(m_db->addPassword(entry(u"otra"_s, u"clave"_s, u"distinta"_s), third));
        break;
    case Plant::CategoryUnderThirdKey:
        waitFor(m_db->addCategory(u"otra clave"_s, third));
        break;
    case Plant::DeletedEntryUnderThirdKey:
        // A deleted entry keeps its texts, and one that does not open must stop the rekey just as
        // in a visible entry; skipping it would leave a row behind under a different key.
        waitFor(m_db->deletePassword(waitFor(m_db->addPassword(entry(u"otra"_s, u"b"_s, u"c"_s), third))));
        break;
    case Plant::TextNeverEncrypted:
        sqlite3(path(), u"UPDATE passwords SET url = 'https://sin-cifrar.example' "
                        "WHERE id = (SELECT MAX(id) FROM passwords);"_s);
        break;
    case Plant::TagAltered: {
        // The first two parts stay and the third becomes 22 letters A and "==", 24 characters that
        // are still well-formed Base64. The value keeps its shape, and only its tag is wrong.
        const QString stored = sqlite3(path(), u"SELECT password FROM passwords ORDER BY id DESC LIMIT 1;"_s);
        const QString altered = stored.section(u':', 0, 1) + u':' + QString(22, u'A') + u"=="_s;
        QVERIFY(altered != stored);
        sqlite3(path(),
                u"UPDATE passwords SET password = '%1' WHERE id = (SELECT MAX(id) FROM passwords);"_s.arg(altered));
        break;
    }
    }
    const QString dump = sqlite3Dump(path());

    QList<std::pair<qint64, qint64>> progress;
    // MarkAll and record B are asked for so that not only the fields but also change numbers and
    // the key record would show up in the dump if any part of the failed rekey stayed.
    QVERIFY(!failureOf(m_db->rekey(oldKey(), newKey(), kRecordB, VaultRekeyer::Changes::MarkAll,
                                   [&progress](qint64 done, qint64 total) {
                                       progress.append({done, total});
                                   }))
                 .isEmpty());
    QCOMPARE(sqlite3Dump(path()), dump);
    QCOMPARE(waitFor(m_db->readKeyRecord()).value(), kRecordA);
    if (plant != Plant::CategoryUnderThirdKey)
        QVERIFY2(progress.size() >= 3, "a batch of entries was written before the failure");
    // The page of change records meets the same field.
    QVERIFY(!failureOf(m_db->reencryptedPage(oldKey(), newKey(), {}, 100000)).isEmpty());

    // No transaction was left open: the next write is committed where another reader sees it.
    const qint64 added = waitFor(m_db->addPassword(entry(u"después"_s, u"a"_s, u"b"_s), oldKey()));
    QCOMPARE(sqlite3(path(), u"SELECT count(*) FROM passwords WHERE id = %1;"_s.arg(added)), u"1"_s);
}

void RekeyTest::progressCountsEveryRow_data()
{
    QTest::addColumn<int>("categories");
    QTest::addColumn<int>("entries");
    QTest::newRow("empty vault") << 0 << 0;
    QTest::newRow("one category") << 1 << 0;
    QTest::newRow("one whole batch of entries") << 0 << VaultRekeyer::kBatch;
    // With a batch of k there are 2k + 4 rows, which takes at least three steps of at most k, so
    // four or more reports counting the first one at zero.
    QTest::newRow("several batches, some deleted") << 3 << 2 * VaultRekeyer::kBatch + 1;
}

void RekeyTest::progressCountsEveryRow()
{
    QFETCH(int, categories);
    QFETCH(int, entries);
    addCategories(*m_db, oldKey(), categories);
    addEntries(*m_db, oldKey(), entries);
    // In a new file the ids run from 1, so these calls delete the first category and the last
    // entry. Deleted rows stay in the file and still count, so the total below is not reduced.
    if (categories > 0)
        waitFor(m_db->deleteCategory(1));
    if (entries > 0)
        waitFor(m_db->deletePassword(entries));
    const qint64 rows = categories + entries;
    QCOMPARE(waitFor(m_db->countRecords()), rows);

    // Called on the database thread; read here once the future has finished.
    QMutex mutex;
    QList<std::pair<qint64, qint64>> calls;
    waitFor(m_db->rekey(oldKey(), newKey(), kRecordB, VaultRekeyer::Changes::Keep, [&](qint64 done, qint64 total) {
        const QMutexLocker lock(&mutex);
        calls.append({done, total});
    }));

    const QMutexLocker lock(&mutex);
    QVERIFY(!calls.isEmpty());
    // An empty vault gets a report too: the first and the last must both be (0, 0), and as the
    // count has to grow from call to call, there can be just one.
    QCOMPARE(calls.first(), std::make_pair(qint64(0), rows));
    QCOMPARE(calls.last(), std::make_pair(rows, rows));
    for (qsizetype i = 1; i < calls.size(); ++i) {
        QCOMPARE(calls[i].second, rows);
        QVERIFY(calls[i].first > calls[i - 1].first);
        QVERIFY(calls[i].first - calls[i - 1].first <= VaultRekeyer::kBatch);
    }
    QCOMPARE(sqlite3(path(), u"SELECT (SELECT count(*) FROM categories) + (SELECT count(*) FROM passwords);"_s),
             QString::number(rows));
}

void RekeyTest::pagesCoverEveryRowOnce_data()
{
    QTest::addColumn<bool>("mixed"); // the vault of fillVault first
    QTest::addColumn<int>("categories");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("limit");
    QTest::newRow("empty vault, pages of 1000") << false << 0 << 0 << 1000;
    QTest::newRow("empty vault, pages of 1") << false << 0 << 0 << 1;
    QTest::newRow("mixed, pages of 1") << true << 0 << 0 << 1;
    QTest::newRow("mixed, pages of 7") << true << 0 << 0 << 7;
    QTest::newRow("mixed, pages of 1000") << true << 0 << 0 << 1000;
    // Seven categories fill the first page exactly, so the cursor has to carry the walk from the
    // end of one table to the start of the next between two pages.
    QTest::newRow("categories fill the first page") << false << 7 << 7 << 7;
    QTest::newRow("entries only, pages of 7") << false << 0 << 14 << 7;
    QTest::newRow("categories only, pages of 3") << false << 5 << 0 << 3;
    QTest::newRow("1208 rows, pages of 1000") << true << 0 << 1200 << 1000;
}

// Walks the pages with the cursor each one returns and compares every record, member by member,
// with the unsent change record of the same uuid, which still holds the texts under the old key.
void RekeyTest::pagesCoverEveryRowOnce()
{
    QFETCH(bool, mixed);
    QFETCH(int, categories);
    QFETCH(int, entries);
    QFETCH(int, limit);
    if (mixed)
        fillVault(*m_db, oldKey());
    addCategories(*m_db, oldKey(), categories);
    addEntries(*m_db, oldKey(), entries);
    waitFor(m_db->saveKeyRecord(kRecordA));

    // Nothing of a vault that came from this device has been sent: the unsent change records are
    // the records of every row, under the old key.
    waitFor(m_db->markAllUnsent());
    // The limit is above the largest vault here, 1208 rows, so one call gives all the records.
    const LocalChanges reference = waitFor(m_db->getUnsentChanges(100000));
    QHash<QString, OrderedJson> referenceByUuid;
    for (const auto* list : {&reference.categoryChanges, &reference.passwordChanges})
        for (const OrderedJson& record : *list)
            referenceByUuid.insert(record.find(u"uuid"_s)->toString(), record);
    QHash<QString, qint64> idByUuid;
    for (const QString& table : kTables)
        for (const QJsonValue& row : rowsOf(path(), table))
            idByUuid.insert(row[u"uuid"_s].toString(), row[u"id"_s].toInteger());
    const qsizetype rows = idByUuid.size();
    QCOMPARE(referenceByUuid.size(), rows);
    const QString dump = sqlite3Dump(path());

    FieldDecryptor underOld(oldKey());
    FieldDecryptor underNew(newKey());
    QStringList seen;
    QList<qint64> categoryIds;
    QList<qint64> entryIds;
    RekeyCursor cursor;
    int pages = 0;
    for (bool done = false; !done;) {
        // Stops a walk whose cursor does not advance. For 1208 rows and a limit of 1000 it allows
        // 1 + 2 = 3 pages: the whole one, the part page and one to spare.
        QVERIFY2(++pages <= rows / limit + 2, "the walk does not end");
        const RekeyedPage page = waitFor(m_db->reencryptedPage(oldKey(), newKey(), cursor, limit));
        const qsizetype size = page.categoryChanges.size() + page.passwordChanges.size();
        // Every page but the last is full; categories come before entries.
        QVERIFY(size <= limit);
        if (!page.done)
            QCOMPARE(size, qsizetype(limit));
        // This looks at the entries of earlier pages only, since those of this page are not added
        // yet. One page may hold both kinds: the mixed vault in pages of 7 starts with 3
        // categories and 4 entries and leaves 1 entry.
        QVERIFY(page.categoryChanges.isEmpty() || entryIds.isEmpty());
        for (const bool isEntries : {false, true}) {
            const QList<OrderedJson>& records = isEntries ? page.passwordChanges : page.categoryChanges;
            const QStringList& fields = isEntries ? kEntryFields : kCategoryFields;
            for (const OrderedJson& record : records) {
                const QString uuid = record.find(u"uuid"_s)->toString();
                QVERIFY2(referenceByUuid.contains(uuid), qPrintable(uuid));
                const OrderedJson& expected = referenceByUuid[uuid];
                QCOMPARE(keysOf(record), keysOf(expected));
                for (const QString& key : keysOf(record)) {
                    const OrderedJson* value = record.find(key);
                    const OrderedJson* was = expected.find(key);
                    // A null or empty field is carried over as it is, and so are the members that
                    // are not encrypted; comparing compact JSON checks the type as well as the
                    // value.
                    if (!fields.contains(key) || was->type() != OrderedJson::Type::String ||
                        was->toString().isEmpty()) {
                        QCOMPARE(value->toCompactJson(), was->toCompactJson());
                        continue;
                    }
                    QVERIFY(value->toString() != was->toString());
                    QCOMPARE(underNew.tryDecrypt(value->toString()), underOld.tryDecrypt(was->toString()));
                    // The comparison above would also hold if neither side opened, so the old text
                    // is required to open.
                    QVERIFY(underOld.tryDecrypt(was->toString()).has_value());
                }
                seen.append(uuid);
                (isEntries ? entryIds : categoryIds).append(idByUuid[uuid]);
            }
        }
        cursor = page.next;
        done = page.done;
    }

    QCOMPARE(seen.size(), rows);
    // With 8 rows, one seen twice and another missed would still count 8 in the list but only 7 in
    // the set.
    QCOMPARE(QSet<QString>(seen.begin(), seen.end()).size(), rows);
    QVERIFY(std::is_sorted(categoryIds.begin(), categoryIds.end()));
    QVERIFY(std::is_sorted(entryIds.begin(), entryIds.end()));
    QCOMPARE(sqlite3Dump(path()), dump);
}

void RekeyTest::keyRecordRoundTrip_data()
{
    QTest::addColumn<KeyRecord>("record");
    QTest::newRow("first key, with a cloud token") << kRecordA;
    QTest::newRow("later key, without a cloud token")
        << KeyRecord{u"c2FsLXNpbi1udWJlLTAwMA=="_s, u"aGFzaA=="_s, 41, QString()};
}

void RekeyTest::keyRecordRoundTrip()
{
    QFETCH(KeyRecord, record);
    QCOMPARE(waitFor(m_db->readKeyRecord()), std::nullopt);
    // Saved first so that the second save has to replace a record. B carries a token, so in the
    // case without one the old token must be cleared; in the other case the generation goes from 2
    // down to 1 and is still accepted.
    waitFor(m_db->saveKeyRecord(kRecordB));
    waitFor(m_db->saveKeyRecord(record));
    QCOMPARE(waitFor(m_db->readKeyRecord()).value(), record);
    // One row, the token NULL when there is none.
    const QJsonArray rows = sqlite3Rows(path(), u"SELECT * FROM vault_key;"_s);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0][u"api_token"_s].isNull(), record.apiToken.isEmpty());
}

void RekeyTest::versionTwoFileGetsTheKeyTable()
{
    fillVault(*m_db, oldKey());
    // The database is closed before the sqlite3 command changes the file, so the next open meets
    // the older version number.
    m_db.reset();
    const QString file = QDir(m_dir->path()).filePath(u"passwords.db"_s);
    // Without the key table and with the number set back to 2, the file must come out of the next
    // open with an empty key table and the number 4.
    sqlite3(file, u"DROP TABLE vault_key; PRAGMA user_version = 2;"_s);

    m_db = std::make_unique<DatabaseHelper>(m_dir->path(), m_clock, systemRandom());
    QCOMPARE(waitFor(m_db->readKeyRecord()), std::nullopt);
    QCOMPARE(sqlite3(file, u"PRAGMA user_version;"_s), u"4"_s);
    QCOMPARE(sqlite3(file, u"SELECT count(*) FROM vault_key;"_s), u"0"_s);
    // The file's first record comes with its first change of key.
    waitFor(m_db->rekey(oldKey(), newKey(), kRecordB, VaultRekeyer::Changes::Keep));
    QCOMPARE(waitFor(m_db->readKeyRecord()).value(), kRecordB);
    FieldDecryptor underNew(newKey());
    for (const Record& row : waitFor(m_db->getAllPasswords()))
        QVERIFY(underNew.tryDecrypt(row[u"site"_s].toString()).has_value());
}

QTEST_GUILESS_MAIN(RekeyTest)
#include "rekey_test.moc"
