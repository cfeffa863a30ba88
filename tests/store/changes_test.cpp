// Change lists for the server and the merge of the server's changes, including change lists that
// no honest server sends.
#include "store_test_util.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

const QString kT0 = u"2024-05-01T08:30:00.250731Z"_s; // when the local rows were written
// The same instant as kT0 in microseconds since 1970: 1714552200 seconds is 08:30:00 and 250731 is
// the fraction. The two constants must change together.
const qint64 kT0Micros = 1714552200250731;
// The ready-made changes carry this uuid, so they count as new rows unless a test patches in a
// local one.
const QString kNewUuid = u"0d6f2a8e-0c4b-4e8f-9a51-3f1d2b7c9e10"_s;
const QString kOtherUuid = u"5a2b9c1d-7e3f-4a6b-8c9d-0e1f2a3b4c5d"_s;

// Comparing the JSON as text makes the order of the keys and the kind of each value count too.
QString compact(const OrderedJson& json)
{
    return QString::fromUtf8(json.toCompactJson());
}

// A complete server change with the given keys replaced; a key set to "-" is left out.
QJsonObject serverChange(const QJsonObject& base, const QJsonObject& patch)
{
    QJsonObject change = base;
    // Keys the base does not have are added, which is how the tests send unknown columns. A JSON
    // null is inserted as a value, not taken as a removal.
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it.value() == QJsonValue(u"-"_s))
            change.remove(it.key());
        else
            change.insert(it.key(), it.value());
    }
    return change;
}

// The default updated_at is the day after kT0, so a patch that only sets the uuid of the local
// category makes a change that is newer than the row and wins.
QJsonObject categoryChange(const QJsonObject& patch = {})
{
    return serverChange(QJsonObject{{u"id"_s, 77},
                                    {u"uuid"_s, kNewUuid},
                                    {u"name"_s, u"nombre-servidor"_s},
                                    {u"icon_name"_s, QJsonValue()},
                                    {u"is_deleted"_s, 0},
                                    {u"created_at"_s, u"2024-04-01T00:00:00.000Z"_s},
                                    {u"updated_at"_s, u"2024-05-02T00:00:00.000Z"_s}},
                        patch);
}

// As with categories, the default time is later than the local row's. The category_uuid is null,
// so a change for the local entry takes it out of its category unless the patch names one.
QJsonObject entryChange(const QJsonObject& patch = {})
{
    return serverChange(QJsonObject{{u"uuid"_s, kNewUuid},
                                    {u"site"_s, u"sitio-servidor"_s},
                                    {u"username"_s, u"usuario-servidor"_s},
                                    {u"password"_s, u"clave-servidor"_s},
                                    {u"notes"_s, u""_s},
                                    {u"url"_s, QJsonValue()},
                                    {u"is_deleted"_s, false},
                                    {u"created_at"_s, u"2024-04-01T00:00:00.000Z"_s},
                                    {u"updated_at"_s, u"2024-05-02T00:00:00.000Z"_s},
                                    {u"category_uuid"_s, QJsonValue()}},
                        patch);
}

} // namespace

// Each test gets a new database with one category and one entry in it, both written at kT0. Tests
// act through DatabaseHelper and then check the rows with SQL on the database path, so what they
// compare is the stored text and not what the helper reads back.
class ChangesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void entryChangeRecords();
    void categoryChangeRecords();
    void sinceComparesStoredTexts_data();
    void sinceComparesStoredTexts();

    void mergeCategory_data();
    void mergeCategory();
    void mergeEntry_data();
    void mergeEntry();
    void twoChangesForOneKnownUuid();
    void twoChangesForOneNewUuidFailThePhase();
    void entryNamesCategoryOfTheSameReply();
    void entryPhaseFailsAfterCategoriesCommitted();

    void hostileChangesWriteNothing_data();
    void hostileChangesWriteNothing();
    void hugeTextIsStoredWhole();

private:
    QString path() const { return m_db->databasePath(); }
    QJsonObject rowByUuid(const QString& table, const QString& uuid) const;
    // Placeholders of the tables: $CAT / $ENTRY the local rows' uuids, $CATID the local category's id.
    QJsonObject resolve(const QString& json) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    // The time the store writes into its rows. The helper follows later changes to it, so a test
    // can move the clock between two calls.
    ManualClock m_clock;
    // Declared after the folder and the clock, so it is destroyed before both.
    std::unique_ptr<DatabaseHelper> m_db;
    qint64 m_categoryId = 0;
    QString m_categoryUuid;
    QString m_entryUuid;
};

void ChangesTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // The clock outlives a single test, so it is set back before the first row is written.
    m_clock.microseconds = kT0Micros;
    m_db = std::make_unique<DatabaseHelper>(m_dir->path(), m_clock, systemRandom());
    m_categoryId = waitFor(m_db->addCategory(u"Local"_s, testKey()));
    const qint64 entry = waitFor(m_db->addPassword(
        {{u"site"_s, u"local"_s}, {u"username"_s, u"yo"_s}, {u"category_id"_s, m_categoryId}}, testKey()));
    // The store makes the uuids itself, so they have to be read back from the tables.
    m_categoryUuid = sqlite3(path(), u"SELECT uuid FROM categories WHERE id = %1;"_s.arg(m_categoryId));
    m_entryUuid = sqlite3(path(), u"SELECT uuid FROM passwords WHERE id = %1;"_s.arg(entry));
}

void ChangesTest::cleanup()
{
    // The helper must go first, since removing the folder takes the database away from under it.
    m_db.reset();
    m_dir.reset();
}

QJsonObject ChangesTest::rowByUuid(const QString& table, const QString& uuid) const
{
    const QJsonArray rows = sqlite3Rows(path(), u"SELECT * FROM %1 WHERE uuid = '%2';"_s.arg(table, uuid));
    // An empty object stands for no row; the merge tests compare it with an expected {}.
    return rows.isEmpty() ? QJsonObject() : rows.first().toObject();
}

QJsonObject ChangesTest::resolve(const QString& json) const
{
    QString text = json;
    // The longer placeholder has to go first: replacing $CAT before it would leave the uuid
    // followed by "ID". Its quotes are replaced too, so "id":"$CATID" becomes a number such as
    // "id":1.
    text.replace(u"\"$CATID\""_s, QString::number(m_categoryId));
    text.replace(u"$CAT"_s, m_categoryUuid);
    text.replace(u"$ENTRY"_s, m_entryUuid);
    return parseObject(text);
}

// ---- change lists ------------------------------------------------------------------------------------

void ChangesTest::entryChangeRecords()
{
    m_clock.microseconds += 1;
    // No category has the id 999, so this entry must come out with a null category_uuid.
    const qint64 loose = waitFor(m_db->addPassword({{u"site"_s, u"suelto"_s}, {u"category_id"_s, 999}}, testKey()));
    waitFor(m_db->deletePassword(loose));
    waitFor(m_db->deleteCategory(m_categoryId)); // a deleted category still names its entries

    // An empty time sets no lower limit, so the list holds the entry from init() and the deleted
    // one.
    const QList<OrderedJson> changes = waitFor(m_db->getPasswordChangesSince(QString()));
    QCOMPARE(changes.size(), 2);
    const QJsonArray rows = sqlite3Rows(path(), u"SELECT * FROM passwords ORDER BY id;"_s);
    for (int i = 0; i < 2; ++i) {
        // Row 0 is the entry from init(), which names the local category; row 1 is the loose,
        // deleted one. The changes are expected in the same order as the ids.
        const QJsonObject row = rows[i].toObject();
        const QString categoryUuid = i == 0 ? u"\"%1\""_s.arg(m_categoryUuid) : u"null"_s;
        // The texts are expected just as the columns hold them. The deletion flag of an entry goes
        // out as a JSON boolean, while categoryChangeRecords() expects a number for a category.
        const QString expected =
            u"{\"uuid\":\"%1\",\"site\":\"%2\",\"username\":\"%3\",\"password\":\"%4\","
            "\"notes\":\"\",\"url\":\"\",\"totp\":null,\"is_deleted\":%5,\"created_at\":\"%6\","
            "\"updated_at\":\"%7\",\"category_uuid\":%8}"_s.arg(
                row[u"uuid"_s].toString(), row[u"site"_s].toString(), row[u"username"_s].toString(),
                row[u"password"_s].toString(), i == 0 ? u"false"_s : u"true"_s, row[u"created_at"_s].toString(),
                row[u"updated_at"_s].toString(), categoryUuid);
        QCOMPARE(compact(changes[i]), expected);
    }
}

void ChangesTest::categoryChangeRecords()
{
    // The microsecond puts the deletion after kT0. Without it the category would not count as
    // changed since kT0 and the list would be empty.
    m_clock.microseconds += 1;
    waitFor(m_db->deleteCategory(m_categoryId));
    const QList<OrderedJson> changes = waitFor(m_db->getCategoryChangesSince(kT0));
    QCOMPARE(changes.size(), 1);
    const QJsonObject row = rowByUuid(u"categories"_s, m_categoryUuid);
    // A deletion moves updated_at from .250731 to .250732 and leaves created_at as it was.
    QCOMPARE(compact(changes.first()),
             u"{\"id\":%1,\"uuid\":\"%2\",\"name\":\"%3\",\"icon_name\":null,\"is_deleted\":1,"
             "\"created_at\":\"%4\",\"updated_at\":\"2024-05-01T08:30:00.250732Z\"}"_s.arg(
                 QString::number(m_categoryId), m_categoryUuid, row[u"name"_s].toString(), kT0));
}

void ChangesTest::sinceComparesStoredTexts_data()
{
    QTest::addColumn<QString>("since");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("categories");
    // Local rows: entry + category at kT0; a deleted entry at kT0 + 1 µs.
    QTest::newRow("empty text: everything") << QString() << 2 << 1;
    // This time has three digits of fraction where the stored ones have six; the order is already
    // settled by the year.
    QTest::newRow("epoch") << u"1970-01-01T00:00:00.000Z"_s << 2 << 1;
    QTest::newRow("just before") << u"2024-05-01T08:30:00.250730Z"_s << 2 << 1;
    // The limit itself is left out: the rows written at kT0 drop out, and only the entry deleted a
    // microsecond later remains.
    QTest::newRow("equal") << kT0 << 1 << 0;
    QTest::newRow("after the deletion") << u"2024-05-01T08:30:00.250732Z"_s << 0 << 0;
}

void ChangesTest::sinceComparesStoredTexts()
{
    QFETCH(QString, since);
    QFETCH(int, entries);
    QFETCH(int, categories);
    m_clock.microseconds = kT0Micros;
    const qint64 id = waitFor(m_db->addPassword({{u"site"_s, u"b"_s}}, testKey()));
    // Deleting stamps the entry anew, so its updated_at is later than that of the other two rows.
    m_clock.microseconds = kT0Micros + 1;
    waitFor(m_db->deletePassword(id));
    QCOMPARE(waitFor(m_db->getPasswordChangesSince(since)).size(), entries);
    QCOMPARE(waitFor(m_db->getCategoryChangesSince(since)).size(), categories);
}

// ---- merge -------------------------------------------------------------------------------------------

void ChangesTest::mergeCategory_data()
{
    QTest::addColumn<QString>("patch");    // over a complete server category change
    QTest::addColumn<QString>("expected"); // columns of the row with that uuid afterwards; {} = no row
    QTest::newRow("new uuid") << u"{}"_s
                              << u"{\"name\":\"nombre-servidor\",\"is_deleted\":0,\"icon_name\":null,"
                                 "\"updated_at\":\"2024-05-02T00:00:00.000Z\"}"_s;
    // There is no local row to mark as deleted, so nothing is inserted.
    QTest::newRow("new uuid, deleted true: skipped") << u"{\"is_deleted\":true}"_s << u"{}"_s;
    // Only the JSON value true counts as a deletion. The number 1 and the text "true" leave the
    // new row live.
    QTest::newRow("new uuid, deleted 1: live") << u"{\"is_deleted\":1}"_s << u"{\"is_deleted\":0}"_s;
    QTest::newRow("new uuid, deleted \"true\": live") << u"{\"is_deleted\":\"true\"}"_s << u"{\"is_deleted\":0}"_s;
    QTest::newRow("new uuid, icon_name dropped") << u"{\"icon_name\":\"estrella\"}"_s << u"{\"icon_name\":null}"_s;
    QTest::newRow("new uuid, id and user_id dropped")
        << u"{\"id\":1,\"user_id\":42}"_s << u"{\"name\":\"nombre-servidor\"}"_s;
    // The same instant: the greater tie text wins ("!" sorts before any stored text, "~" after).
    QTest::newRow("known, same time, smaller tie text: kept")
        << u"{\"uuid\":\"$CAT\",\"updated_at\":\"%1\",\"name\":\"!\"}"_s.arg(kT0)
        << u"{\"updated_at\":\"%1\"}"_s.arg(kT0);
    // 10:30 at +02:00 is 08:30 UTC, the time of the local row. Compared as texts, "T10" would sort
    // after "T08" and the change would win, so this row shows that instants are compared.
    QTest::newRow("known, same instant in another zone, smaller tie text: kept")
        << u"{\"uuid\":\"$CAT\",\"updated_at\":\"2024-05-01T10:30:00.250731+02:00\",\"name\":\"!\"}"_s
        << u"{\"updated_at\":\"%1\"}"_s.arg(kT0);
    // The winner's time is stored as the server spelled it, zone included, and is not rewritten in
    // UTC.
    QTest::newRow("known, same instant in another zone, greater tie text: replaced")
        << u"{\"uuid\":\"$CAT\",\"updated_at\":\"2024-05-01T10:30:00.250731+02:00\",\"name\":\"~\"}"_s
        << u"{\"name\":\"~\",\"updated_at\":\"2024-05-01T10:30:00.250731+02:00\"}"_s;
    // The name "!" alone would lose the tie, so it is the deletion that decides here.
    QTest::newRow("known, same time, a deletion wins")
        << u"{\"uuid\":\"$CAT\",\"updated_at\":\"%1\",\"name\":\"!\",\"is_deleted\":true}"_s.arg(kT0)
        << u"{\"is_deleted\":1,\"name\":\"!\"}"_s;
    QTest::newRow("known, a microsecond earlier")
        << u"{\"uuid\":\"$CAT\",\"updated_at\":\"2024-05-01T08:30:00.250730Z\"}"_s
        << u"{\"updated_at\":\"%1\"}"_s.arg(kT0);
    // The change carries the id 77 from the ready-made change, yet the row must keep its local id.
    QTest::newRow("known, a microsecond later")
        << u"{\"uuid\":\"$CAT\",\"updated_at\":\"2024-05-01T08:30:00.250732Z\"}"_s
        << u"{\"name\":\"nombre-servidor\",\"updated_at\":\"2024-05-01T08:30:00.250732Z\",\"id\":\"$CATID\"}"_s;
    QTest::newRow("known, later, icon_name kept")
        << u"{\"uuid\":\"$CAT\",\"icon_name\":\"estrella\"}"_s << u"{\"icon_name\":null}"_s;
    QTest::newRow("known, later, deleted true")
        << u"{\"uuid\":\"$CAT\",\"is_deleted\":true}"_s << u"{\"is_deleted\":1}"_s;
    // The change has no created_at, so the row keeps kT0 there while updated_at takes the server's
    // time.
    QTest::newRow("known, later, only some columns")
        << u"{\"uuid\":\"$CAT\",\"name\":\"-\",\"created_at\":\"-\"}"_s
        << u"{\"created_at\":\"%1\",\"updated_at\":\"2024-05-02T00:00:00.000Z\"}"_s.arg(kT0);
}

void ChangesTest::mergeCategory()
{
    QFETCH(QString, patch);
    QFETCH(QString, expected);
    // Qt Test builds the data table before init() runs, so the uuids are not known there. The
    // placeholders are filled in here, for the rows of this run.
    const QJsonObject change = categoryChange(resolve(patch));
    waitFor(m_db->applyServerChanges({}, {change}));

    const QJsonObject row = rowByUuid(u"categories"_s, change[u"uuid"_s].toString());
    const QJsonObject wanted = resolve(expected);
    // With an expected {} the loop below has nothing to check, so this line alone proves that no
    // row was written.
    QCOMPARE(row.isEmpty(), wanted.isEmpty());
    for (auto it = wanted.begin(); it != wanted.end(); ++it)
        QCOMPARE(row.value(it.key()), it.value());
    // A new row adds to the local category, which makes 2. A change for the local uuid or a
    // skipped one leaves the count at 1.
    const bool inserted = change[u"uuid"_s] == kNewUuid && !row.isEmpty();
    QCOMPARE(sqlite3(path(), u"SELECT count(*) FROM categories;"_s).toInt(), inserted ? 2 : 1);
    if (inserted)
        QVERIFY(row[u"id"_s].toInt() > m_categoryId); // the server's id never becomes the local one
}

void ChangesTest::mergeEntry_data()
{
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QString>("expected");
    QTest::newRow("new uuid, no category")
        << u"{}"_s
        << u"{\"site\":\"sitio-servidor\",\"notes\":\"\",\"url\":null,\"category_id\":null,\"is_deleted\":0}"_s;
    // The server names a category by uuid, and the row stores the local id that belongs to it.
    QTest::newRow("new uuid, known category") << u"{\"category_uuid\":\"$CAT\"}"_s << u"{\"category_id\":\"$CATID\"}"_s;
    // An entry whose category is not known here is still stored, just without a category.
    QTest::newRow("new uuid, unknown category")
        << u"{\"category_uuid\":\"%1\"}"_s.arg(kOtherUuid) << u"{\"category_id\":null}"_s;
    QTest::newRow("new uuid, category_uuid missing") << u"{\"category_uuid\":\"-\"}"_s << u"{\"category_id\":null}"_s;
    // The local id is always worked out from category_uuid, which is null here, so the 5 sent by
    // the server must not reach the row.
    QTest::newRow("new uuid, server category_id overridden") << u"{\"category_id\":5}"_s << u"{\"category_id\":null}"_s;
    QTest::newRow("new uuid, deleted true: skipped") << u"{\"is_deleted\":true}"_s << u"{}"_s;
    QTest::newRow("new uuid, deleted 1: live") << u"{\"is_deleted\":1}"_s << u"{\"is_deleted\":0}"_s;
    // The site "!" loses although the username "~" would win, so the tie is settled by the site
    // before the username counts.
    QTest::newRow("known, same time, smaller tie text: kept")
        << u"{\"uuid\":\"$ENTRY\",\"updated_at\":\"%1\",\"site\":\"!\",\"username\":\"~\"}"_s.arg(kT0)
        << u"{\"category_id\":\"$CATID\",\"updated_at\":\"%1\"}"_s.arg(kT0);
    // The win replaces the category as well: the change has a null category_uuid, so the local
    // link is cleared.
    QTest::newRow("known, same time, greater tie text: replaced")
        << u"{\"uuid\":\"$ENTRY\",\"updated_at\":\"%1\",\"site\":\"~\"}"_s.arg(kT0)
        << u"{\"site\":\"~\",\"category_id\":null,\"updated_at\":\"%1\"}"_s.arg(kT0);
    QTest::newRow("known, a microsecond earlier")
        << u"{\"uuid\":\"$ENTRY\",\"updated_at\":\"2024-05-01T08:30:00.250730Z\"}"_s
        << u"{\"category_id\":\"$CATID\",\"updated_at\":\"%1\"}"_s.arg(kT0);
    // The id 999 is dropped. The expected 1 is the id of the entry that init() adds first to an
    // empty table.
    QTest::newRow("known, a microsecond later, sent columns only")
        << u"{\"uuid\":\"$ENTRY\",\"updated_at\":\"2024-05-01T08:30:00.250732Z\",\"username\":\"-\","
           "\"category_uuid\":\"$CAT\",\"id\":999}"_s
        << u"{\"site\":\"sitio-servidor\",\"updated_at\":\"2024-05-01T08:30:00.250732Z\","
           "\"category_id\":\"$CATID\",\"id\":1}"_s;
    QTest::newRow("known, later, no category_uuid clears it")
        << u"{\"uuid\":\"$ENTRY\"}"_s << u"{\"category_id\":null}"_s;
    QTest::newRow("known, later, deleted true")
        << u"{\"uuid\":\"$ENTRY\",\"is_deleted\":true}"_s << u"{\"is_deleted\":1}"_s;
}

void ChangesTest::mergeEntry()
{
    QFETCH(QString, patch);
    QFETCH(QString, expected);
    // Read before the merge and in its stored form, to compare with the column afterwards.
    const QString localUsername = rowByUuid(u"passwords"_s, m_entryUuid)[u"username"_s].toString();
    const QJsonObject change = entryChange(resolve(patch));
    waitFor(m_db->applyServerChanges({change}, {}));

    const QJsonObject row = rowByUuid(u"passwords"_s, change[u"uuid"_s].toString());
    const QJsonObject wanted = resolve(expected);
    // As in mergeCategory(), an expected {} means that no row may exist, and otherwise only the
    // named columns are checked.
    QCOMPARE(row.isEmpty(), wanted.isEmpty());
    for (auto it = wanted.begin(); it != wanted.end(); ++it)
        QCOMPARE(row.value(it.key()), it.value());
    if (!change.contains(u"username"_s))
        QCOMPARE(row[u"username"_s].toString(), localUsername); // a column the server left out keeps its value
}

void ChangesTest::twoChangesForOneKnownUuid()
{
    // Both are compared with the row as it was before the batch, so both apply, in list order.
    const QJsonObject first = entryChange(
        {{u"uuid"_s, m_entryUuid}, {u"site"_s, u"primero"_s}, {u"updated_at"_s, u"2024-05-03T00:00:00Z"_s}});
    // This one is a day older than the first but still later than the local row, so it wins
    // against that row.
    const QJsonObject second = entryChange(
        {{u"uuid"_s, m_entryUuid}, {u"site"_s, u"segundo"_s}, {u"updated_at"_s, u"2024-05-02T00:00:00Z"_s}});
    waitFor(m_db->applyServerChanges({first, second}, {}));
    const QJsonObject row = rowByUuid(u"passwords"_s, m_entryUuid);
    // Had the second change been compared with the result of the first, 2 May would have lost to 3
    // May and "primero" would have stayed.
    QCOMPARE(row[u"site"_s].toString(), u"segundo"_s);
    QCOMPARE(row[u"updated_at"_s].toString(), u"2024-05-02T00:00:00Z"_s);
}

void ChangesTest::twoChangesForOneNewUuidFailThePhase()
{
    const QString before = sqlite3Dump(path());
    const QJsonObject other = categoryChange({{u"uuid"_s, kOtherUuid}});
    // Neither of the last two finds a row, so both are inserted and the second breaks the unique
    // uuid. The valid change before them must be undone with them, which the equal dumps show.
    const QString error = failureOf(m_db->applyServerChanges({}, {other, categoryChange(), categoryChange()}));
    QVERIFY2(error.contains(u"UNIQUE"_s), qPrintable(error));
    QCOMPARE(sqlite3Dump(path()), before);
}

void ChangesTest::entryNamesCategoryOfTheSameReply()
{
    // Categories are merged before entries, so the entry finds the category that arrives in the
    // same call. In the other order its category_id would be null.
    waitFor(m_db->applyServerChanges({entryChange({{u"category_uuid"_s, kOtherUuid}})},
                                     {categoryChange({{u"uuid"_s, kOtherUuid}})}));
    const QJsonObject category = rowByUuid(u"categories"_s, kOtherUuid);
    QCOMPARE(rowByUuid(u"passwords"_s, kNewUuid)[u"category_id"_s], category[u"id"_s]);
}

void ChangesTest::entryPhaseFailsAfterCategoriesCommitted()
{
    // The second entry has no site, so its insert fails after the first one has gone in. The two
    // phases are committed separately: the category stays, while the first entry is rolled back.
    const QString error = failureOf(m_db->applyServerChanges(
        {entryChange({{u"uuid"_s, kOtherUuid}}), entryChange({{u"site"_s, u"-"_s}})}, {categoryChange()}));
    QVERIFY2(error.contains(u"NOT NULL"_s), qPrintable(error));
    QVERIFY(!rowByUuid(u"categories"_s, kNewUuid).isEmpty());
    QVERIFY(rowByUuid(u"passwords"_s, kOtherUuid).isEmpty());
    // What remains is the entry from init().
    QCOMPARE(sqlite3(path(), u"SELECT count(*) FROM passwords;"_s), u"1"_s);
}

// ---- outside input -----------------------------------------------------------------------------------

void ChangesTest::hostileChangesWriteNothing_data()
{
    QTest::addColumn<bool>("entries");      // which phase gets the list
    QTest::addColumn<QString>("bad");       // patch of the bad change, after a good one
    QTest::addColumn<QString>("errorPart"); // a piece of the error message

    // The message is expected to name the offending key in quotes.
    QTest::newRow("unknown key") << false << u"{\"color\":\"rojo\"}"_s << u"\"color\""_s;
    QTest::newRow("key that is SQL") << false << u"{\"name) VALUES ('x'); DROP TABLE passwords; --\":1}"_s
                                     << u"DROP TABLE"_s;
    // Pasted into an UPDATE as a column name, this key would set two columns of the local entry.
    // It must be refused as an unknown key instead.
    QTest::newRow("key that is an assignment")
        << true << u"{\"uuid\":\"$ENTRY\",\"site = 'x', is_deleted\":1}"_s << u"is_deleted\""_s;
    // The same key in a category change is dropped without an error, as mergeCategory_data()
    // shows.
    QTest::newRow("user_id is no entry column") << true << u"{\"user_id\":3}"_s << u"\"user_id\""_s;
    QTest::newRow("quoted key") << true << u"{\"\\\"site\\\"\":\"x\"}"_s << u"site"_s;
    // A text column takes no other JSON type: a number, a boolean, an array and an object are each
    // refused, with the column named in the message.
    QTest::newRow("name a number") << false << u"{\"name\":5}"_s << u"\"name\""_s;
    QTest::newRow("site a boolean") << true << u"{\"site\":true}"_s << u"\"site\""_s;
    QTest::newRow("notes an array") << true << u"{\"notes\":[1,2]}"_s << u"\"notes\""_s;
    QTest::newRow("url an object") << true << u"{\"url\":{\"a\":1}}"_s << u"\"url\""_s;
    QTest::newRow("uuid a number") << false << u"{\"uuid\":42}"_s << u"\"uuid\""_s;
    QTest::newRow("category_uuid a number") << true << u"{\"category_uuid\":7}"_s << u"\"category_uuid\""_s;
    QTest::newRow("created_at a number") << true << u"{\"created_at\":1.5}"_s << u"\"created_at\""_s;
    QTest::newRow("known uuid, updated_at missing")
        << true << u"{\"uuid\":\"$ENTRY\",\"updated_at\":\"-\"}"_s << u"updated_at"_s;
    // With a known uuid the time decides who wins, so a text that cannot be read as a time has to
    // fail rather than win or lose by chance.
    QTest::newRow("known uuid, updated_at not a time")
        << false << u"{\"uuid\":\"$CAT\",\"updated_at\":\"ayer\"}"_s << u"updated_at"_s;
    QTest::newRow("known uuid, updated_at a number")
        << true << u"{\"uuid\":\"$ENTRY\",\"updated_at\":17}"_s << u"updated_at"_s;
    // A new row has nothing to be compared with, but its time is checked all the same, since later
    // merges depend on it.
    QTest::newRow("new uuid, updated_at missing") << true << u"{\"updated_at\":\"-\"}"_s << u"updated_at"_s;
    QTest::newRow("new uuid, updated_at not a time")
        << false << u"{\"updated_at\":\"2024-13-45\"}"_s << u"updated_at"_s;
    // These two pass the checks on keys and types and are stopped by the table's own constraint,
    // hence the different message.
    QTest::newRow("new uuid, name missing") << false << u"{\"name\":\"-\"}"_s << u"NOT NULL"_s;
    QTest::newRow("new uuid, site null") << true << u"{\"site\":null}"_s << u"NOT NULL"_s;
    // Pairs with the size limit in the test: the message shows part of the key but not its 100000
    // characters.
    QTest::newRow("huge key") << true << u"{\"%1\":1}"_s.arg(QString(100000, u'k')) << u"kkkk"_s;
}

void ChangesTest::hostileChangesWriteNothing()
{
    QFETCH(bool, entries);
    QFETCH(QString, bad);
    QFETCH(QString, errorPart);
    // The good change comes first with a huge text, so a half-written phase would show.
    const QJsonObject good =
        QJsonObject{{u"uuid"_s, kOtherUuid}, {entries ? u"site"_s : u"name"_s, QString(1 << 20, u'x')}};
    // For a new uuid the bad change keeps kNewUuid while the good one has kOtherUuid, so the two
    // cannot clash and only the patch can cause the failure.
    const QJsonObject badPatch = resolve(bad);
    QJsonArray list;
    if (entries)
        list = {entryChange(good), entryChange(badPatch)};
    else
        list = {categoryChange(good), categoryChange(badPatch)};
    const QString before = sqlite3Dump(path());

    // The category case also sends a valid entry. Categories go first, so their failure must keep
    // the entry phase from writing anything.
    const QString error = entries ? failureOf(m_db->applyServerChanges(list, {}))
                                  : failureOf(m_db->applyServerChanges({entryChange()}, list));
    QVERIFY2(error.contains(errorPart), qPrintable(error.left(300)));
    // Server text can appear in the message, so its length must stay bounded whatever the server
    // sends.
    QVERIFY(error.size() < 400);
    // Equal dumps show that the good change of the failed phase was undone too.
    QCOMPARE(sqlite3Dump(path()), before);
    QCOMPARE(sqlite3(path(), u"PRAGMA integrity_check;"_s), u"ok"_s);
    // The store goes on working.
    waitFor(m_db->applyServerChanges({entryChange()}, {}));
    // The entry from init() and the one just merged; a transaction left open by the failure would
    // show here.
    QCOMPARE(waitFor(m_db->getAllPasswords()).size(), 2);
}

void ChangesTest::hugeTextIsStoredWhole()
{
    QString huge;
    // The running number makes each piece different, so a lost, repeated or moved piece changes
    // the digest. The quotes, the semicolon and the dashes would break SQL built by pasting text,
    // and "ñ" takes two bytes in UTF-8, so bytes and characters differ in number.
    for (int i = 0; huge.size() < 8 * 1024 * 1024; ++i)
        huge += QString::number(i) + u"ñ;'\"--"_s;
    waitFor(m_db->applyServerChanges({entryChange({{u"notes"_s, huge}})}, {}));
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(huge.toUtf8(), QCryptographicHash::Sha256).toHex());
    // The local entry was written at kT0 itself and is therefore left out, so the list holds just
    // the merged one.
    const QList<OrderedJson> changes = waitFor(m_db->getPasswordChangesSince(kT0));
    QCOMPARE(changes.size(), 1);
    const QString stored = changes.first().value(u"notes"_s).toString();
    // The sizes and digests are compared in place of the texts, so a failure does not print eight
    // million characters.
    QCOMPARE(stored.size(), huge.size());
    QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(stored.toUtf8(), QCryptographicHash::Sha256).toHex()),
             digest);
}

// Runs the tests under a QCoreApplication, so no display is needed. The include below it brings in
// the meta-object code that Q_OBJECT needs for a class declared in a .cpp file.
QTEST_GUILESS_MAIN(ChangesTest)
#include "changes_test.moc"
