/*
 * Tests the move of a vault to a new master key over the server's HTTP interface: a device uploads
 * re-encrypted copies of its records page by page, then one commit swaps them in and raises the
 * account's key generation. Helpers build records whose text carries a version word, send them in
 * pages and read them back, so a test can tell which version the server holds. Most tests share
 * the fixture's database and server, with m_accounts keeping names apart. The kill tests run a
 * server of their own, and the last test drives the handler in-process on a manual clock. Refusals
 * are checked by comparing account snapshots.
 */
#include "server_key_move_test.h"

#include "account_store.h"
#include "api_handler.h"
#include "api_request.h"
#include "database_location.h"
#include "fakes.h"
#include "protocol/api_protocol.h"
#include "protocol/random_source.h"
#include "protocol/timestamps.h"
#include "server_database.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace {

const QString kRegisterPath = QString::fromLatin1(ApiProtocol::kRegisterDevicePath);
const QString kSyncPath = QString::fromLatin1(ApiProtocol::kSyncPath);
const QString kSetupPath = QString::fromLatin1(ApiProtocol::kSetupInfoPath);
const QString kUploadPath = QString::fromLatin1(ApiProtocol::kKeyMoveUploadPath);
const QString kCommitPath = QString::fromLatin1(ApiProtocol::kKeyMoveCommitPath);
// This pair stands for the vault's first key and the kNew pair below for the second. The tests
// tell which key an account is on by which pair the setup information returns, so the two must
// stay different.
const QString kSalt = QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZg==");
const QString kHash = QStringLiteral("eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg=");
const QString kNewSalt = QStringLiteral("bmV3c2FsdG5ld3NhbHQ=");
const QString kNewHash = QStringLiteral("bmV3aGFzaG5ld2hhc2huZXdoYXNo");
// The mark of a device that has synchronised nothing yet. Asking from here returns the whole
// vault, including the records the asking device sent itself.
const QString kEpoch = QStringLiteral("1970-01-01T00:00:00.000Z");
// Old and new versions of a record share this one time. A move therefore has to replace records
// whose updated_at is no newer than what the server holds, which an ordinary newest-wins
// comparison would not do.
const QString kTime = QStringLiteral("2024-05-01T08:30:00.250Z");
// Devices send at most this many changes in one request; the server sends at most 2000 back.
constexpr int kPage = 1000;

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A vault's records as a device sends them: every field the vault encrypts starts with `secret`,
// so that the version of each record the server holds can be told.
struct Records
{
    QJsonArray entries;
    QJsonArray categories;

    // Returns the entries from index `first` on, up to `count` of them, or all the rest when
    // `count` is negative. The end is clipped to the array: with 7 entries, (4) gives numbers 4 to
    // 6, (5, 1000) gives 5 and 6, and a start beyond the end gives an empty array.
    QJsonArray entriesFrom(qsizetype first, qsizetype count = -1) const
    {
        QJsonArray part;
        const qsizetype end = count < 0 ? entries.size() : std::min(entries.size(), first + count);
        for (qsizetype i = first; i < end; ++i)
            part.append(entries.at(i));
        return part;
    }
};

// The uuids depend on `prefix` and the index alone, while the encrypted fields carry `secret`.
// Calling this twice with one prefix and the secrets "old" and "new" thus gives two versions of
// the same records, which is what a move needs. Two accounts in one test database usually get
// different prefixes.
Records vaultRecords(const QString& prefix, const QString& secret, int entries, int categories)
{
    Records records;
    // The deletion flag is sent as the number 0 here and as a boolean in the entries below. The
    // server gives it back as false, so a sent category can't be compared field by field with the
    // one received.
    for (int i = 0; i < categories; ++i)
        records.categories.append(QJsonObject{
            {QStringLiteral("id"), i + 1},
            {QStringLiteral("uuid"), QStringLiteral("%1-c-%2").arg(prefix).arg(i)},
            {QStringLiteral("name"), QStringLiteral("%1-name-%2").arg(secret).arg(i)},
            {QStringLiteral("icon_name"), QJsonValue::Null},
            {QStringLiteral("is_deleted"), 0},
            {QStringLiteral("created_at"), kTime},
            {QStringLiteral("updated_at"), kTime},
        });
    // Entries are dealt out to the categories in turn: with 2 categories, entries 0, 2 and 4 go to
    // category 0 and entries 1 and 3 to category 1. With no categories the link is null, which
    // also keeps the modulo from dividing by zero.
    for (int i = 0; i < entries; ++i)
        records.entries.append(QJsonObject{
            {QStringLiteral("uuid"), QStringLiteral("%1-e-%2").arg(prefix).arg(i)},
            {QStringLiteral("site"), QStringLiteral("%1-site-%2").arg(secret).arg(i)},
            {QStringLiteral("username"), QStringLiteral("%1-user-%2").arg(secret).arg(i)},
            {QStringLiteral("password"), QStringLiteral("%1-pw-%2").arg(secret).arg(i)},
            {QStringLiteral("notes"), QJsonValue::Null},
            {QStringLiteral("url"), QString()},
            {QStringLiteral("is_deleted"), false},
            {QStringLiteral("created_at"), kTime},
            {QStringLiteral("updated_at"), kTime},
            {QStringLiteral("category_uuid"),
             categories > 0 ? QJsonValue(QStringLiteral("%1-c-%2").arg(prefix).arg(i % categories))
                            : QJsonValue(QJsonValue::Null)},
        });
    return records;
}

// A synchronisation payload; `generation` is left out when undefined.
QByteArray syncBody(const QString& since, const QJsonArray& entries = {}, const QJsonArray& categories = {},
                    const QJsonValue& generation = QJsonValue::Undefined)
{
    QJsonObject body{{QStringLiteral("last_sync_timestamp"), since},
                     {QStringLiteral("password_changes"), entries},
                     {QStringLiteral("category_changes"), categories}};
    // Undefined and null are different cases: undefined leaves the field out of the JSON, while
    // null is sent as an explicit null. The generation tests rely on being able to send both.
    if (!generation.isUndefined())
        body.insert(QStringLiteral("key_generation"), generation);
    return compact(body);
}

// `generation` is the one the account is on when the move starts, not the one it is moving to. A
// first move therefore names 1 in its uploads and in its commit, and the account ends on 2.
QByteArray uploadBody(const QString& moveId, int generation, const QJsonArray& entries,
                      const QJsonArray& categories = {})
{
    return compact({{QStringLiteral("move_id"), moveId},
                    {QStringLiteral("key_generation"), generation},
                    {QStringLiteral("password_changes"), entries},
                    {QStringLiteral("category_changes"), categories}});
}

// `since` is the mover's last mark, by which the server can tell whether the mover knew the whole
// vault. The counts are of different records staged under the move, not of records sent: a record
// uploaded twice counts once.
QByteArray commitBody(const QString& moveId, int generation, const QString& since, qsizetype entries,
                      qsizetype categories)
{
    return compact({{QStringLiteral("move_id"), moveId},
                    {QStringLiteral("key_generation"), generation},
                    {QStringLiteral("last_sync_timestamp"), since},
                    {QStringLiteral("master_key_salt"), kNewSalt},
                    {QStringLiteral("verification_hash"), kNewHash},
                    {QStringLiteral("password_count"), qint64(entries)},
                    {QStringLiteral("category_count"), qint64(categories)}});
}

// The defaults are the first key's pair. A device joining after a move must pass the new pair, or
// the server answers with a vault conflict.
QByteArray registration(const QString& deviceId, const QString& salt = kSalt, const QString& hash = kHash)
{
    return compact({{QStringLiteral("device_id"), deviceId},
                    {QStringLiteral("master_key_salt"), salt},
                    {QStringLiteral("verification_hash"), hash}});
}

// A reply without the field gives an empty text, which callers of push() take for a failure.
QString markOf(const HttpReply& reply)
{
    return reply.json().value(QStringLiteral("new_sync_timestamp")).toString();
}

// Sends a device's records in requests of at most kPage changes (the categories in the first),
// from `since` on; gives the device's last mark, or an empty text when a request failed.
QString push(SignedClient& client, const QString& token, const QString& deviceId, QString since, const Records& records)
{
    // Runs at least once, even with no entries, so that a device with nothing to send still gets a
    // mark. With 2500 entries and 5 categories the requests hold 995, 1000 and 505 entries, the
    // first one being filled up to 1000 by the categories. The categories must not exceed kPage,
    // since a negative room would mean "all the rest" to entriesFrom().
    qsizetype next = 0;
    for (bool first = true; first || next < records.entries.size(); first = false) {
        const qsizetype room = first ? kPage - records.categories.size() : kPage;
        // No key generation is named, which the server reads as the first. This helper therefore
        // works only until the account has moved.
        const HttpReply reply = client.signedPost(
            kSyncPath, syncBody(since, records.entriesFrom(next, room), first ? records.categories : QJsonArray()),
            token, deviceId);
        if (reply.status != 200) {
            qWarning("push refused: %s", reply.body.left(300).constData());
            return {};
        }
        next += room;
        // Each request continues from the mark of the one before, so the mark returned at the end
        // covers the whole push and whatever the server held from other devices by then. A commit
        // needs exactly such a mark.
        since = markOf(reply);
    }
    return since;
}

// Stages a move's records in pages of kPage changes; false when a page was refused.
bool uploadAll(SignedClient& client, const QString& token, const QString& deviceId, const QString& moveId,
               int generation, const Records& records)
{
    // The first page holds the categories and as many entries as still fit, as in push(). It is
    // sent even when there are no entries. Unlike a synchronisation, an upload carries no mark:
    // the pages are tied together by the move id alone.
    const HttpReply first = client.signedPost(
        kUploadPath,
        uploadBody(moveId, generation, records.entriesFrom(0, kPage - records.categories.size()), records.categories),
        token, deviceId);
    if (first.status != 200)
        return false;
    // Starts where the first page ended: with 5 categories the first page took entries 0 to 994,
    // so this goes on at 995. Sending the same pages again under the same move id replaces what is
    // staged, so a broken-off upload can simply be repeated from the start.
    for (qsizetype next = kPage - records.categories.size(); next < records.entries.size(); next += kPage) {
        const HttpReply page = client.signedPost(
            kUploadPath, uploadBody(moveId, generation, records.entriesFrom(next, kPage)), token, deviceId);
        if (page.status != 200)
            return false;
    }
    return true;
}

// Everything a device gets from `since` on, page after page: "e:" or "c:" and the uuid → record.
struct Fetched
{
    // Status and error code are those of the last request. After a refusal, `records` and `mark`
    // still hold what earlier pages brought, so a test should look at the status before it trusts
    // the number of records.
    int status = 0;
    int errorCode = 0;
    QMap<QString, QJsonObject> records;
    QString mark;
};

// `generation` must be the one the account is on, or the first request is refused and the result
// is empty. Nothing is sent along, so fetching leaves the vault's records as they are.
Fetched fetchAll(SignedClient& client, const QString& token, const QString& deviceId, QString since, int generation)
{
    Fetched fetched;
    for (;;) {
        const HttpReply reply = client.signedPost(kSyncPath, syncBody(since, {}, {}, generation), token, deviceId);
        fetched.status = reply.status;
        fetched.errorCode = reply.errorCode();
        if (reply.status != 200)
            return fetched;
        const QJsonObject json = reply.json();
        // Keyed by kind and uuid, so a record that comes on two pages is counted once and its
        // later version wins. The prefix keeps an entry and a category apart even if they had the
        // same uuid.
        for (const QJsonValue& entry : json.value(QStringLiteral("password_changes")).toArray())
            fetched.records.insert(QStringLiteral("e:") + entry[QStringLiteral("uuid")].toString(), entry.toObject());
        for (const QJsonValue& category : json.value(QStringLiteral("category_changes")).toArray())
            fetched.records.insert(QStringLiteral("c:") + category[QStringLiteral("uuid")].toString(),
                                   category.toObject());
        // The next page is asked for from this page's mark. Without moving `since` on, the server
        // would be asked for the same page again and the loop would not end.
        since = markOf(reply);
        fetched.mark = since;
        if (!json.value(QStringLiteral("has_more")).toBool())
            return fetched;
    }
}

// The secret every fetched record carries ("old", "new"), or a text naming the mix.
QString secretOf(const QMap<QString, QJsonObject>& records)
{
    QSet<QString> secrets;
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        // One encrypted field is enough to tell the version, and it differs by kind: entries have
        // a password, categories only a name.
        const QString field = it.key().startsWith(QStringLiteral("e:"))
                                  ? it->value(QStringLiteral("password")).toString()
                                  : it->value(QStringLiteral("name")).toString();
        // Takes the text before the first dash, so "old-pw-3" gives "old". Secrets passed to
        // vaultRecords() must therefore contain no dash themselves.
        secrets.insert(field.section(u'-', 0, 0));
    }
    // A set has no fixed order, so the values are sorted to make the text predictable: a
    // half-replaced vault gives "new+old". No records at all give an empty text, which equals none
    // of the expected secrets.
    QStringList sorted = secrets.values();
    sorted.sort();
    return sorted.join(u'+');
}

HttpReply setupInfo(SignedClient& client, const QString& token)
{
    // Only the account's token is sent, with neither a device id nor a signature. The answer shows
    // the salt, hash and key generation the account is on.
    return client.get(kSetupPath, {{ApiProtocol::kHeaderAuthToken, token.toUtf8()}});
}

// A server process of a test's own, on a database of its own, that the test may kill.
struct OwnServer
{
    // Declared before the client, so on destruction the client goes first and the process it talks
    // to after it. To restart, the tests make a whole new OwnServer on the same database, because
    // the client is bound to the URL of its process.
    ServerProcess process;
    std::unique_ptr<SignedClient> client;

    bool start(const QString& database, const TestCertificate& certificate)
    {
        // When the process does not start, `client` stays null, so callers must check the result
        // before using it.
        if (!process.start(database, &certificate))
            return false;
        client = std::make_unique<SignedClient>(process.url(), certificate.certificate());
        return true;
    }
};

// Waits until the request's body has left this process.
bool waitUntilSent(QNetworkReply* reply)
{
    bool sent = false;
    // Qt may report progress with a total of 0 or -1 while the size is unknown, so only a positive
    // total that has been reached counts as sent.
    const QMetaObject::Connection progress =
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                         [&sent](qint64 done, qint64 total) { sent = sent || (total > 0 && done == total); });
    // A reply that finishes early ends the wait as well, because a failed request may never report
    // full progress. The result is false only when a minute passes with neither.
    const bool waited = QTest::qWaitFor([&] { return sent || reply->isFinished(); }, 60000);
    // The handler refers to the local `sent`, so it has to be disconnected before this function
    // returns. The reply lives on, and a later progress signal would write to a variable that is
    // gone.
    QObject::disconnect(progress);
    return waited;
}

// How a refused commit comes about.
enum class CommitCase {
    SecondMoveAtOnce,
    AnotherDeviceSyncedBetween,
    MarkUnknown,
    EpochMark,
    RecordMissing,
    EntryCountWrong,
    CategoryCountWrong,
    MoveOfAnotherDevice,
    MoveNeverUploaded,
    RevokedDevice,
    UnregisteredDevice,
    Replayed,
};

} // namespace

ServerKeyMoveTest::ServerKeyMoveTest(ServerFixture::Backend backend)
    : m_fixture(backend)
{
}

void ServerKeyMoveTest::initTestCase()
{
    // Skipping in initTestCase skips every test of the class, so a machine without PostgreSQL
    // reports a skip and not a row of failures. A failed setup just below stops the others in the
    // same way.
    if (m_fixture.postgresMissing())
        QSKIP("PostgreSQL is not installed");
    QVERIFY2(m_fixture.setUp(), qPrintable(m_fixture.problem()));
}

// Creates an account and registers each device with the first key's salt and hash. `name` receives
// the account's name, which snapshots and queries need.
QString ServerKeyMoveTest::account(const QStringList& devices, QString* name)
{
    const QString token = m_fixture.createAccount(name);
    for (const QString& device : devices) {
        const HttpReply reply = m_fixture.client().signedPost(kRegisterPath, registration(device), token, device);
        // QVERIFY returns without a value and can't be used in a function that returns one. A
        // failure is therefore only printed here, and the test fails at the device's first refused
        // request.
        if (reply.status != 200)
            qWarning("registration failed: %s", reply.body.constData());
    }
    return token;
}

void ServerKeyMoveTest::accountsFromBeforeMovesAreOnTheirFirstKey()
{
    const QString database = m_fixture.newDatabase();
    const QString token = ServerProcess::createAccount(QStringLiteral("from-before"), database);
    const QString device = QStringLiteral("before-device");
    auto server = std::make_unique<OwnServer>();
    QVERIFY(server->start(database, m_fixture.certificate()));
    QCOMPARE(server->client->signedPost(kRegisterPath, registration(device), token, device).status, 200);
    const Records old = vaultRecords(QStringLiteral("before"), QStringLiteral("old"), 3, 1);
    QVERIFY(!push(*server->client, token, device, kEpoch, old).isEmpty());
    // The process is gone before the tables are altered behind its back, and the next start has to
    // bring the schema up to date by itself.
    server.reset();

    // The database as the server of schema version 2 left it.
    for (const char* statement : {"DROP INDEX records_with_secret", "ALTER TABLE records DROP COLUMN holds_secret",
                                  "ALTER TABLE accounts DROP COLUMN key_generation", "DROP TABLE key_move_records",
                                  "UPDATE schema_version SET version = 2"})
        QCOMPARE(m_fixture.query(database, QString::fromLatin1(statement)), QString());

    server = std::make_unique<OwnServer>();
    QVERIFY(server->start(database, m_fixture.certificate()));
    // Starting the server on the old database has migrated it from version 2 to 4. The account
    // must come out on generation 1 with its records intact: 3 entries and 1 category make the 4
    // fetched below.
    QCOMPARE(m_fixture.query(database, QStringLiteral("SELECT version FROM schema_version")), QStringLiteral("4"));
    QCOMPARE(setupInfo(*server->client, token).json().value(QStringLiteral("key_generation")).toInt(), 1);
    const Fetched fetched = fetchAll(*server->client, token, device, kEpoch, 1);
    QCOMPARE(fetched.records.size(), 4);
    QCOMPARE(secretOf(fetched.records), QStringLiteral("old"));
}

void ServerKeyMoveTest::syncNamesTheKeyGeneration_data()
{
    QTest::addColumn<bool>("moved"); // the account has moved to its second key
    QTest::addColumn<QJsonValue>("generation");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    const QJsonValue absent(QJsonValue::Undefined);
    const int invalid = ApiProtocol::kInvalidRequest;
    const int changed = ApiProtocol::kKeyGenerationChanged;
    // The rows follow one rule. A generation left out or null counts as 1. One behind the
    // account's is a 409 that tells the device the key has changed, while one ahead of it, below 1
    // or not a whole number is an invalid request with 400, since no correct device could send it.
    QTest::newRow("first key, none named") << false << absent << 200 << 0;
    QTest::newRow("first key, null") << false << QJsonValue(QJsonValue::Null) << 200 << 0;
    QTest::newRow("first key, 1") << false << QJsonValue(1) << 200 << 0;
    QTest::newRow("first key, 2") << false << QJsonValue(2) << 400 << invalid;
    QTest::newRow("first key, 0") << false << QJsonValue(0) << 400 << invalid;
    QTest::newRow("first key, -1") << false << QJsonValue(-1) << 400 << invalid;
    QTest::newRow("first key, 1.5") << false << QJsonValue(1.5) << 400 << invalid;
    QTest::newRow("first key, a text") << false << QJsonValue(QStringLiteral("1")) << 400 << invalid;
    QTest::newRow("second key, none named") << true << absent << 409 << changed;
    QTest::newRow("second key, 1") << true << QJsonValue(1) << 409 << changed;
    QTest::newRow("second key, 2") << true << QJsonValue(2) << 200 << 0;
    QTest::newRow("second key, 3") << true << QJsonValue(3) << 400 << invalid;
}

void ServerKeyMoveTest::syncNamesTheKeyGeneration()
{
    QFETCH(bool, moved);
    QFETCH(QJsonValue, generation);
    QFETCH(int, status);
    QFETCH(int, code);
    // Only the first name raises the counter and the following ones reuse its value. The rows
    // share one database and server, so each needs devices and records of its own.
    const QString mover = QStringLiteral("gen-mover-%1").arg(++m_accounts);
    const QString other = QStringLiteral("gen-other-%1").arg(m_accounts);
    QString name;
    const QString token = account({mover, other}, &name);
    SignedClient& client = m_fixture.client();
    const Records old = vaultRecords(QStringLiteral("gen%1").arg(m_accounts), QStringLiteral("old"), 2, 1);
    const QString moverMark = push(client, token, mover, kEpoch, old);
    // An empty push brings the other device up to date with the mover's three records. Its mark
    // then lies behind them, so whatever it gets later must have been numbered anew.
    const QString otherMark = push(client, token, other, kEpoch, {});
    QVERIFY(!moverMark.isEmpty() && !otherMark.isEmpty());
    if (moved) {
        const Records fresh = vaultRecords(QStringLiteral("gen%1").arg(m_accounts), QStringLiteral("new"), 2, 1);
        QVERIFY(uploadAll(client, token, mover, QStringLiteral("move"), 1, fresh));
        // The commit names the generation being left, 1, and the counts of what was staged: 2
        // entries and 1 category.
        QCOMPARE(
            client.signedPost(kCommitPath, commitBody(QStringLiteral("move"), 1, moverMark, 2, 1), token, mover).status,
            200);
    }

    // The other device sends a change with its synchronisation.
    const Records change = vaultRecords(QStringLiteral("gen%1-change").arg(m_accounts), QStringLiteral("late"), 1, 0);
    // Taken after all the preparation and right before the request under test, so any difference
    // afterwards comes from that request.
    const QString before = m_fixture.snapshot(m_fixture.database(), name);
    const HttpReply reply =
        client.signedPost(kSyncPath, syncBody(otherMark, change.entries, {}, generation), token, other);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.errorCode(), code);
    if (status == 200) {
        // It gets what it lacks, and its change is kept.
        QCOMPARE(reply.json().value(QStringLiteral("password_changes")).toArray().size(), moved ? 2 : 0);
        QVERIFY(m_fixture.snapshot(m_fixture.database(), name).contains(QStringLiteral("late-pw-0")));
        return;
    }
    // A refusal takes nothing, numbers nothing, issues no mark.
    QCOMPARE(m_fixture.snapshot(m_fixture.database(), name), before);
    if (code == ApiProtocol::kKeyGenerationChanged)
        QCOMPARE(reply.json()[QStringLiteral("error")][QStringLiteral("message")].toString(),
                 QStringLiteral("The vault's master key has changed"));
}

void ServerKeyMoveTest::aMoveReplacesEveryRecordAtOnce()
{
    const QString mover = QStringLiteral("full-mover");
    const QString other = QStringLiteral("full-other");
    QString name;
    const QString token = account({mover, other}, &name);
    SignedClient& client = m_fixture.client();
    const QString prefix = QStringLiteral("full");

    // Records of both devices' making: the other device writes the categories and some entries.
    const Records old = vaultRecords(prefix, QStringLiteral("old"), 7, 2);
    // The other device stores 4 entries and both categories, and the mover adds the last 3
    // entries. The mover's push starts at the epoch, so its mark also covers the 6 records it did
    // not write itself.
    QVERIFY(!push(client, token, other, kEpoch, {old.entriesFrom(0, 4), old.categories}).isEmpty());
    const QString moverMark = push(client, token, mover, kEpoch, {old.entriesFrom(4), {}});
    const Fetched before = fetchAll(client, token, other, kEpoch, 1);
    // From the epoch the device gets its own records back as well: its 4 entries and 2 categories
    // plus the mover's 3 entries make 9.
    QCOMPARE(before.records.size(), 9);
    QCOMPARE(secretOf(before.records), QStringLiteral("old"));
    // The other device sends a record again as it has it: that changes nothing the mover lacks.
    QVERIFY(!push(client, token, other, before.mark, {old.entriesFrom(0, 1), {}}).isEmpty());
    // The highest number the account had given out before the move. It is kept to show later that
    // each moved record was numbered after it.
    const qint64 oldLastSeq =
        m_fixture
            .query(m_fixture.database(), QStringLiteral("SELECT last_seq FROM accounts WHERE name = '%1'").arg(name))
            .toLongLong();
    QVERIFY(oldLastSeq > 0);

    // The mover's vault under its new key, with an entry the server never received. Two pages;
    // the first holds a version of an entry that the second replaces.
    const Records fresh = vaultRecords(prefix, QStringLiteral("new"), 8, 2);
    // Has the uuid of entry 0 but the secret "stale". If the first upload won over the second,
    // this word would show up in the final check of the secrets.
    const Records stale = vaultRecords(prefix, QStringLiteral("stale"), 1, 0);
    QJsonArray firstEntries = fresh.entriesFrom(1, 4);
    firstEntries.prepend(stale.entries.at(0));
    HttpReply reply = client.signedPost(
        kUploadPath, uploadBody(QStringLiteral("move-full"), 1, firstEntries, fresh.categories), token, mover);
    QCOMPARE(reply.status, 200);
    // "stored" counts the records of this page: the stale entry, 4 fresh ones and 2 categories
    // make 7. The next page reports 4 although one of them only replaces the stale entry, so the
    // pages add up to 11 while the commit has to name 8 and 2.
    QCOMPARE(reply.body, QByteArray(R"({"stored":7})"));
    QJsonArray secondEntries = fresh.entriesFrom(5);
    secondEntries.append(fresh.entries.at(0));
    reply = client.signedPost(kUploadPath, uploadBody(QStringLiteral("move-full"), 1, secondEntries), token, mover);
    QCOMPARE(reply.body, QByteArray(R"({"stored":4})"));
    // Nothing current changed yet.
    QCOMPARE(secretOf(fetchAll(client, token, other, kEpoch, 1).records), QStringLiteral("old"));

    // `moverMark` is older than the other device's repeated record, yet the commit takes. Sending
    // a record unchanged must not count as a change the mover has missed.
    reply = client.signedPost(kCommitPath, commitBody(QStringLiteral("move-full"), 1, moverMark, 8, 2), token, mover);
    QVERIFY2(reply.status == 200, reply.body.constData());
    // Compared as raw text, so the order of the fields is part of what is checked, here and for
    // the setup information below.
    QVERIFY2(reply.body.startsWith(R"({"key_generation":2,"new_sync_timestamp":")"), reply.body.constData());
    const QString moverNewMark = markOf(reply);
    QVERIFY(parseIsoTimestampMicros(moverNewMark).has_value());

    reply = setupInfo(client, token);
    QCOMPARE(reply.body, QStringLiteral(R"({"master_key_salt":"%1","verification_hash":"%2","key_generation":2})")
                             .arg(kNewSalt, kNewHash)
                             .toUtf8());

    // Every record holds its staged version, numbered after everything before, from the mover.
    QCOMPARE(m_fixture.query(m_fixture.database(),
                             QStringLiteral("SELECT COUNT(*), CASE WHEN MIN(seq) > %1 THEN 'after' ELSE 'before' END, "
                                            "MIN(origin_device), MAX(origin_device) FROM records "
                                            "WHERE account_id = (SELECT id FROM accounts WHERE name = '%2')")
                                 .arg(oldLastSeq)
                                 .arg(name)),
             QStringLiteral("10|after|%1|%1").arg(mover));
    // Counts the staged records of all accounts, so it holds only while no earlier test has left
    // some in the fixture's database. uploadRefusals and commitRefusals do leave some and must run
    // after this test.
    QCOMPARE(m_fixture.query(m_fixture.database(), QStringLiteral("SELECT COUNT(*) FROM key_move_records")),
             QStringLiteral("0"));

    // The other device is refused on the old key, and gets the whole vault again on the new one,
    // from the point it had reached.
    for (const QJsonValue& generation : {QJsonValue(QJsonValue::Undefined), QJsonValue(1)}) {
        reply = client.signedPost(kSyncPath, syncBody(before.mark, {}, {}, generation), token, other);
        QCOMPARE(reply.status, 409);
        QCOMPARE(reply.errorCode(), int(ApiProtocol::kKeyGenerationChanged));
    }
    // The mark from before the move is still good as a starting point. Since every record was
    // numbered after it, the whole vault comes: 8 entries and 2 categories.
    const Fetched after = fetchAll(client, token, other, before.mark, 2);
    QCOMPARE(after.status, 200);
    QCOMPARE(after.records.size(), 10);
    QCOMPARE(secretOf(after.records), QStringLiteral("new"));
    for (qsizetype i = 0; i < fresh.entries.size(); ++i) {
        const QJsonObject sent = fresh.entries.at(i).toObject();
        const QJsonObject kept =
            after.records.value(QStringLiteral("e:") + sent.value(QStringLiteral("uuid")).toString());
        // Goes through the fields that were sent, so fields the server may add do not matter. Null
        // notes and the empty address have to come back as they were, not turned into each other.
        for (const QString& key : sent.keys())
            QCOMPARE(kept.value(key), sent.value(key));
    }
    // It was sent as the number 0 and comes back as a boolean, which is why the categories are not
    // part of the loop above.
    QCOMPARE(after.records.value(QStringLiteral("c:full-c-1")).value(QStringLiteral("is_deleted")), QJsonValue(false));
    // The mover holds all of it already.
    reply = client.signedPost(kSyncPath, syncBody(moverNewMark, {}, {}, 2), token, mover);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.json().value(QStringLiteral("password_changes")).toArray().size(), 0);
    QCOMPARE(reply.json().value(QStringLiteral("category_changes")).toArray().size(), 0);

    // A new device joins with the new salt and hash only.
    const QString joining = QStringLiteral("full-joining");
    // The old pair is refused even though the token is right. Otherwise a device could join with
    // the old key and fail to read the vault, or send records nobody else can decrypt.
    reply = client.signedPost(kRegisterPath, registration(joining), token, joining);
    QCOMPARE(reply.status, 409);
    QCOMPARE(reply.errorCode(), int(ApiProtocol::kVaultConflict));
    QCOMPARE(client.signedPost(kRegisterPath, registration(joining, kNewSalt, kNewHash), token, joining).status, 200);

    const ServerProcess::CommandResult listed =
        ServerProcess::command({QStringLiteral("list-accounts")}, m_fixture.database());
    // The expression matches a whole line of tab-separated columns, with the key generation as the
    // last one. The line breaks are matched explicitly because ^ and $ mean only the ends of the
    // whole text here.
    QVERIFY2(QRegularExpression(QStringLiteral("(^|\n)%1\t\\d+\tyes\t[^\t\n]+\t2(\n|$)").arg(name))
                 .match(listed.out)
                 .hasMatch(),
             qPrintable(listed.out));
    // The endpoints have their log lines like every other, and the records stay out of them.
    QTRY_VERIFY(m_fixture.server().output().contains(QStringLiteral("POST /vazuzizadaz/api/key/commit 200 ")));
    QVERIFY(m_fixture.server().output().contains(QStringLiteral("POST /vazuzizadaz/api/key/upload 200 ")));
    QVERIFY(!m_fixture.server().output().contains(QStringLiteral("new-pw-")));
}

void ServerKeyMoveTest::uploadRefusals_data()
{
    QTest::addColumn<bool>("byOther"); // sent by the device that did not start the move
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    const Records records = vaultRecords(QStringLiteral("upl"), QStringLiteral("new"), 1, 0);
    const auto upload = [&](const QString& moveId, int generation) {
        return uploadBody(moveId, generation, records.entries);
    };
    // Takes a body that would be accepted and changes or removes a single field, so that a refusal
    // can only be due to that field.
    const auto edited = [&](const char* key, const QJsonValue& value) {
        QJsonObject body = QJsonDocument::fromJson(upload(QStringLiteral("move-a"), 1)).object();
        if (value.isUndefined())
            body.remove(QLatin1StringView(key));
        else
            body.insert(QLatin1StringView(key), value);
        return compact(body);
    };
    const int invalid = ApiProtocol::kInvalidRequest;
    // An upload ahead of the account gets a 409, unlike a synchronisation, where the same mistake
    // is an invalid request.
    QTest::newRow("generation ahead") << false << upload(QStringLiteral("move-a"), 2) << 409
                                      << int(ApiProtocol::kKeyGenerationChanged);
    // The test stages "move-a" from the mover first, so this row has the other device add to a
    // move that belongs to someone else.
    QTest::newRow("move of another device") << true << upload(QStringLiteral("move-a"), 1) << 400 << invalid;
    QTest::newRow("no generation") << false << edited("key_generation", QJsonValue::Undefined) << 400 << invalid;
    QTest::newRow("generation 0") << false << edited("key_generation", 0) << 400 << invalid;
    QTest::newRow("no move id") << false << edited("move_id", QJsonValue::Undefined) << 400 << invalid;
    QTest::newRow("empty move id") << false << upload(QString(), 1) << 400 << invalid;
    QTest::newRow("move id of 65 characters") << false << upload(QString(65, u'a'), 1) << 400 << invalid;
    QTest::newRow("move id with a space") << false << upload(QStringLiteral("move a"), 1) << 400 << invalid;
    QTest::newRow("move id not ASCII") << false << upload(QStringLiteral("móve"), 1) << 400 << invalid;
    QTest::newRow("move id a number") << false << edited("move_id", 5) << 400 << invalid;
    QTest::newRow("changes not a list") << false << edited("password_changes", QJsonObject()) << 400 << invalid;
    QJsonObject noPassword = records.entries.at(0).toObject();
    noPassword.remove(QStringLiteral("password"));
    QTest::newRow("entry without password")
        << false << uploadBody(QStringLiteral("move-a"), 1, {noPassword}) << 400 << invalid;
    // The longest move id is taken, and another device's move of its own.
    QTest::newRow("move id of 64 characters")
        << false << upload(QStringLiteral("0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ-abcdefghijklmnopqrstuvwxyz"), 1) << 200
        << 0;
    // Each device may have a move of its own staged at the same time. Which of them counts is
    // settled only at the commit.
    QTest::newRow("another device's own move") << true << upload(QStringLiteral("move-b"), 1) << 200 << 0;
}

void ServerKeyMoveTest::uploadRefusals()
{
    QFETCH(bool, byOther);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(int, code);
    const QString mover = QStringLiteral("upl-mover-%1").arg(++m_accounts);
    const QString other = QStringLiteral("upl-other-%1").arg(m_accounts);
    QString name;
    const QString token = account({mover, other}, &name);
    SignedClient& client = m_fixture.client();
    // Makes "move-a" the mover's before the row's request is sent. The vault itself holds no
    // records yet, so staging does not depend on there being something to replace.
    QVERIFY(uploadAll(client, token, mover, QStringLiteral("move-a"), 1,
                      vaultRecords(QStringLiteral("upl"), QStringLiteral("first"), 2, 1)));

    const QString before = m_fixture.snapshot(m_fixture.database(), name);
    const HttpReply reply = client.signedPost(kUploadPath, body, token, byOther ? other : mover);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.errorCode(), code);
    // An accepted page reports its single record and not the total staged under the move, which
    // for "move-a" would be more.
    if (status == 200)
        QCOMPARE(reply.body, QByteArray(R"({"stored":1})"));
    else
        QCOMPARE(m_fixture.snapshot(m_fixture.database(), name), before);
}

void ServerKeyMoveTest::commitRefusals_data()
{
    QTest::addColumn<int>("refusal");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    const int conflict = 409;
    QTest::newRow("a second move committed after the first")
        << int(CommitCase::SecondMoveAtOnce) << conflict << int(ApiProtocol::kKeyGenerationChanged);
    QTest::newRow("another device synchronised a change in between")
        << int(CommitCase::AnotherDeviceSyncedBetween) << conflict << int(ApiProtocol::kVaultChangedDuringMove);
    QTest::newRow("last_sync_timestamp the server never issued")
        << int(CommitCase::MarkUnknown) << conflict << int(ApiProtocol::kVaultChangedDuringMove);
    QTest::newRow("last_sync_timestamp the epoch")
        << int(CommitCase::EpochMark) << conflict << int(ApiProtocol::kVaultChangedDuringMove);
    QTest::newRow("a kept record not staged")
        << int(CommitCase::RecordMissing) << conflict << int(ApiProtocol::kKeyMoveIncomplete);
    QTest::newRow("entry count wrong") << int(CommitCase::EntryCountWrong) << conflict
                                       << int(ApiProtocol::kKeyMoveIncomplete);
    QTest::newRow("category count wrong")
        << int(CommitCase::CategoryCountWrong) << conflict << int(ApiProtocol::kKeyMoveIncomplete);
    QTest::newRow("a move never uploaded")
        << int(CommitCase::MoveNeverUploaded) << conflict << int(ApiProtocol::kKeyMoveIncomplete);
    QTest::newRow("move of another device")
        << int(CommitCase::MoveOfAnotherDevice) << 400 << int(ApiProtocol::kInvalidRequest);
    // The reply to a revoked device is expected to carry no error code, which reads as 0.
    QTest::newRow("revoked device") << int(CommitCase::RevokedDevice) << 403 << 0;
    QTest::newRow("unregistered device") << int(CommitCase::UnregisteredDevice) << 401
                                         << int(ApiProtocol::kInvalidToken);
    // A replay is refused as an invalid request and not with the 409 for a changed key, although
    // the account has moved by then. The repeated headers must thus be noticed before the
    // generation is looked at.
    QTest::newRow("replayed commit") << int(CommitCase::Replayed) << 400 << int(ApiProtocol::kInvalidRequest);
}

void ServerKeyMoveTest::commitRefusals()
{
    QFETCH(int, refusal);
    QFETCH(int, status);
    QFETCH(int, code);
    const QString mover = QStringLiteral("cmt-mover-%1").arg(++m_accounts);
    const QString other = QStringLiteral("cmt-other-%1").arg(m_accounts);
    QString name;
    const QString token = account({mover, other}, &name);
    SignedClient& client = m_fixture.client();
    const QString prefix = QStringLiteral("cmt%1").arg(m_accounts);
    const Records old = vaultRecords(prefix, QStringLiteral("old"), 3, 1);
    // The variables below describe a commit that would succeed. Each case spoils one thing about
    // it, so the expected code can only come from that one.
    const QString moverMark = push(client, token, mover, kEpoch, old);
    const QString otherMark = push(client, token, other, kEpoch, {});
    QVERIFY(!moverMark.isEmpty() && !otherMark.isEmpty());

    const Records fresh = vaultRecords(prefix, QStringLiteral("new"), 3, 1);
    const QString moveId = QStringLiteral("move-mover");
    QString committedId = moveId;
    QString committer = mover;
    QString since = moverMark;
    qsizetype entries = 3;
    qsizetype categories = 1;
    std::optional<SignedClient::Headers> headers;
    const auto kase = CommitCase(refusal);
    if (kase == CommitCase::RecordMissing) {
        // Leaves out entry 0 and lowers the count to 2, so the counts agree with what is staged.
        // The refusal then has to come from comparing the staged records with those the server
        // keeps, not from the counts.
        QVERIFY(uploadAll(client, token, mover, moveId, 1, {fresh.entriesFrom(1), fresh.categories}));
        entries = 2;
    } else {
        QVERIFY(uploadAll(client, token, mover, moveId, 1, fresh));
    }
    switch (kase) {
    case CommitCase::SecondMoveAtOnce: {
        // Both devices moved the vault at once; the other one commits first.
        QVERIFY(uploadAll(client, token, other, QStringLiteral("move-other"), 1, fresh));
        QCOMPARE(
            client.signedPost(kCommitPath, commitBody(QStringLiteral("move-other"), 1, otherMark, 3, 1), token, other)
                .status,
            200);
        // What the mover still sends of its move is refused too.
        const HttpReply late =
            client.signedPost(kUploadPath, uploadBody(moveId, 1, fresh.entriesFrom(0, 1)), token, mover);
        QCOMPARE(late.status, 409);
        QCOMPARE(late.errorCode(), int(ApiProtocol::kKeyGenerationChanged));
        break;
    }
    case CommitCase::AnotherDeviceSyncedBetween:
        // The entry has a uuid the mover has never seen. Had the commit been accepted, that record
        // would have stayed behind encrypted under the old key.
        QVERIFY(!push(client, token, other, otherMark,
                      vaultRecords(prefix + QStringLiteral("-b"), QStringLiteral("old"), 1, 0))
                     .isEmpty());
        break;
    case CommitCase::MarkUnknown:
        // One microsecond after a real mark: well formed and newer than everything the mover sent,
        // but never given out. A mere comparison of times would let it pass, so the server has to
        // recognise its own marks.
        since = formatUtcTimestamp(*parseIsoTimestampMicros(moverMark) + 1);
        break;
    case CommitCase::EpochMark:
        // The epoch is accepted as a start for a synchronisation but not for a commit, because it
        // says nothing about what the device has seen. It is refused even though all records here
        // are the mover's own.
        since = kEpoch;
        break;
    case CommitCase::RecordMissing:
        break;
    case CommitCase::EntryCountWrong:
        entries = 4;
        break;
    case CommitCase::CategoryCountWrong:
        categories = 0;
        break;
    case CommitCase::MoveNeverUploaded:
        // Nothing is staged under this id, and the counts of 0 agree with that. Accepting it would
        // switch the key while the 4 records stay as they were, so an empty move must not pass for
        // a complete one.
        committedId = QStringLiteral("move-elsewhere");
        entries = 0;
        categories = 0;
        break;
    case CommitCase::MoveOfAnotherDevice:
        // The other device commits the mover's complete upload with a mark of its own that is
        // valid. Only the ownership of the move is wrong.
        committer = other;
        since = otherMark;
        break;
    case CommitCase::RevokedDevice:
        // The device is revoked by the command line tool on the same database while the server
        // runs, so the server must notice it without a restart.
        QCOMPARE(ServerProcess::command({QStringLiteral("revoke-device"), mover}, m_fixture.database()).exitCode, 0);
        break;
    case CommitCase::UnregisteredDevice:
        // The token is right, but no device of this name was ever registered with the account.
        committer = QStringLiteral("cmt-stranger-%1").arg(m_accounts);
        break;
    case CommitCase::Replayed: {
        const QByteArray body = commitBody(moveId, 1, since, entries, categories);
        // The headers are made once and kept, so the request below repeats this one exactly. Going
        // through signedPost() again would sign it anew and test the changed generation instead.
        headers = SignedClient::signedHeaders(token, mover, SignedClient::timestampNow(), body);
        QCOMPARE(client.post(kCommitPath, body, *headers).status, 200);
        break;
    }
    }

    // Taken after the switch, because several cases change the account themselves, by a commit, a
    // push or a revocation. What is checked is that the refused commit adds nothing to that.
    const QString before = m_fixture.snapshot(m_fixture.database(), name);
    const QByteArray body = commitBody(committedId, 1, since, entries, categories);
    const HttpReply reply =
        headers ? client.post(kCommitPath, body, *headers) : client.signedPost(kCommitPath, body, token, committer);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.errorCode(), code);
    QCOMPARE(m_fixture.snapshot(m_fixture.database(), name), before);
}

void ServerKeyMoveTest::aServerKilledDuringUploadsKeepsTheOldKey()
{
    const QString database = m_fixture.newDatabase();
    const QString token = ServerProcess::createAccount(QStringLiteral("killed-during-uploads"), database);
    const QString mover = QStringLiteral("ku-mover");
    const QString reader = QStringLiteral("ku-reader");
    auto server = std::make_unique<OwnServer>();
    QVERIFY(server->start(database, m_fixture.certificate()));
    for (const QString& device : {mover, reader})
        QCOMPARE(server->client->signedPost(kRegisterPath, registration(device), token, device).status, 200);
    const Records old = vaultRecords(QStringLiteral("ku"), QStringLiteral("old"), 2500, 5);
    const QString moverMark = push(*server->client, token, mover, kEpoch, old);
    QVERIFY(!moverMark.isEmpty());

    const Records fresh = vaultRecords(QStringLiteral("ku"), QStringLiteral("new"), 2500, 5);
    const QString moveId = QStringLiteral("move-killed");
    // The first page is acknowledged: 995 entries and 5 categories. The second, with entries 995
    // to 1994, is on its way when the server dies, and the test does not depend on whether it was
    // still stored.
    QCOMPARE(server->client
                 ->signedPost(kUploadPath, uploadBody(moveId, 1, fresh.entriesFrom(0, kPage - 5), fresh.categories),
                              token, mover)
                 .status,
             200);
    std::unique_ptr<QNetworkReply> page(server->client->startSignedPost(
        kUploadPath, uploadBody(moveId, 1, fresh.entriesFrom(kPage - 5, kPage)), token, mover));
    QVERIFY(waitUntilSent(page.get()));
    server->process.kill();
    // The unanswered reply is deleted while the client that started it still exists, because the
    // next step replaces the server together with its client.
    page.reset();

    server = std::make_unique<OwnServer>();
    QVERIFY(server->start(database, m_fixture.certificate()));
    QCOMPARE(setupInfo(*server->client, token).body,
             QStringLiteral(R"({"master_key_salt":"%1","verification_hash":"%2","key_generation":1})")
                 .arg(kSalt, kHash)
                 .toUtf8());
    Fetched fetched = fetchAll(*server->client, token, reader, kEpoch, 1);
    QCOMPARE(fetched.status, 200);
    // Staged pages that survived the kill must not show: the reader gets 2500 entries and 5
    // categories, all still under the old key. At 2000 changes a reply this takes more than one
    // page.
    QCOMPARE(fetched.records.size(), 2505);
    QCOMPARE(secretOf(fetched.records), QStringLiteral("old"));

    // The device starts its uploads over and finishes the move.
    QVERIFY(uploadAll(*server->client, token, mover, moveId, 1, fresh));
    QCOMPARE(server->client->signedPost(kCommitPath, commitBody(moveId, 1, moverMark, 2500, 5), token, mover).status,
             200);
    fetched = fetchAll(*server->client, token, reader, kEpoch, 2);
    QCOMPARE(fetched.records.size(), 2505);
    QCOMPARE(secretOf(fetched.records), QStringLiteral("new"));
}

void ServerKeyMoveTest::aServerKilledDuringACommitLeavesOneGeneration_data()
{
    // How long after the commit has left the device the server dies: before, during or after the
    // commit's transaction (which takes 80 to 160 ms for this move here), the account must be on one
    // key, whichever it is.
    QTest::addColumn<int>("delayMs");
    QTest::newRow("right after sending") << 0;
    QTest::newRow("50 ms after") << 50;
    QTest::newRow("100 ms after") << 100;
    QTest::newRow("400 ms after") << 400;
}

void ServerKeyMoveTest::aServerKilledDuringACommitLeavesOneGeneration()
{
    QFETCH(int, delayMs);
    const QString database = m_fixture.newDatabase();
    const QString token =
        ServerProcess::createAccount(QStringLiteral("killed-during-commit-%1").arg(++m_accounts), database);
    const QString mover = QStringLiteral("kc-mover");
    const QString reader = QStringLiteral("kc-reader");
    auto server = std::make_unique<OwnServer>();
    QVERIFY(server->start(database, m_fixture.certificate()));
    for (const QString& device : {mover, reader})
        QCOMPARE(server->client->signedPost(kRegisterPath, registration(device), token, device).status, 200);
    // Large enough that the commit takes noticeable time, so that some of the delays can fall into
    // its transaction. The push takes 7 requests: 980 entries with the 20 categories, five times
    // 1000, and the last 20.
    constexpr int kEntries = 6000;
    constexpr int kCategories = 20;
    const Records old = vaultRecords(QStringLiteral("kc"), QStringLiteral("old"), kEntries, kCategories);
    const QString moverMark = push(*server->client, token, mover, kEpoch, old);
    QVERIFY(!moverMark.isEmpty());
    const Records fresh = vaultRecords(QStringLiteral("kc"), QStringLiteral("new"), kEntries, kCategories);
    const QString moveId = QStringLiteral("move-large");
    QVERIFY(uploadAll(*server->client, token, mover, moveId, 1, fresh));

    // The body is kept, because the device sends the very same commit again after the restart.
    const QByteArray commit = commitBody(moveId, 1, moverMark, kEntries, kCategories);
    std::unique_ptr<QNetworkReply> inFlight(server->client->startSignedPost(kCommitPath, commit, token, mover));
    QVERIFY(waitUntilSent(inFlight.get()));
    QTest::qWait(delayMs);
    server->process.kill();
    inFlight.reset();

    server = std::make_unique<OwnServer>();
    QVERIFY(server->start(database, m_fixture.certificate()));
    const QJsonObject setup = setupInfo(*server->client, token).json();
    const int generation = setup.value(QStringLiteral("key_generation")).toInt();
    QVERIFY2(generation == 1 || generation == 2, qPrintable(QString::number(generation)));
    // The test passes with either generation, so the log line is the only way to see which side of
    // the commit a given delay hit.
    qInfo("the account is on key generation %d after the kill", generation);
    // Salt, hash, generation and records must all belong to the same key. A mix would leave the
    // vault unreadable, as the device would derive a key that does not fit the records.
    QCOMPARE(setup.value(QStringLiteral("master_key_salt")).toString(), generation == 1 ? kSalt : kNewSalt);
    QCOMPARE(setup.value(QStringLiteral("verification_hash")).toString(), generation == 1 ? kHash : kNewHash);
    Fetched fetched = fetchAll(*server->client, token, reader, kEpoch, generation);
    QCOMPARE(fetched.status, 200);
    QCOMPARE(fetched.records.size(), kEntries + kCategories);
    QCOMPARE(secretOf(fetched.records), generation == 1 ? QStringLiteral("old") : QStringLiteral("new"));

    // The device, which never heard back, sends its commit again: it takes, or the account has
    // moved already and says so.
    const HttpReply again = server->client->signedPost(kCommitPath, commit, token, mover);
    QCOMPARE(again.status, generation == 1 ? 200 : 409);
    fetched = fetchAll(*server->client, token, reader, kEpoch, 2);
    QCOMPARE(fetched.records.size(), kEntries + kCategories);
    QCOMPARE(secretOf(fetched.records), QStringLiteral("new"));
}

void ServerKeyMoveTest::stagedRecordsAreForgottenAfterADay()
{
    // The server in this process, on a clock of the test's: a day goes by in an instant.
    ServerDatabase database(DatabaseLocation::parse(m_fixture.newDatabase()));
    database.migrate();
    // Declared before the handler, which keeps reading it, so moving `microseconds` on later
    // changes the handler's time too. It starts at the real time and from then on moves only by
    // passHours().
    ManualClock clock;
    clock.microseconds = SystemClock().nowMicrosecondsSinceEpoch();
    const ApiHandler handler(database, {}, clock);
    DbConnection& db = database.connection();
    const ApiToken::Issued token = db.inTransaction(DbConnection::TransactionKind::Write, [&] {
        return AccountStore::createAccount(db, QStringLiteral("forgetful"), systemRandom(), clock.microseconds);
    });
    const QString device = QStringLiteral("purge-device");
    // Calls the handler directly, without a server process or a connection. The request is signed
    // with the manual clock's time, because a real timestamp would fall hours behind the handler's
    // clock once the test has moved it on.
    const auto call = [&](ApiHandler::Endpoint endpoint, const QString& path, const QByteArray& body) {
        ApiRequest request;
        request.method = "POST";
        request.path = path;
        request.body = body;
        request.headers = SignedClient::signedHeaders(token.text, device, formatUtcTimestamp(clock.microseconds), body);
        request.clientAddress = QStringLiteral("127.0.0.1");
        return handler.handle(endpoint, request);
    };
    const auto staged = [&] {
        QStringList uuids;
        DbRows& rows = db.run(QStringLiteral("SELECT uuid FROM key_move_records ORDER BY uuid"));
        while (rows.next())
            uuids.append(rows.value(0).toString());
        // The uuids are copied out before the statements are released, and `rows` must not be used
        // after this.
        db.releaseStatements();
        return uuids;
    };
    // The hours are 64-bit, which makes the whole product 64-bit. A single hour is 3,600,000,000
    // microseconds and would already overflow a 32-bit int.
    const auto passHours = [&](qint64 hours) { clock.microseconds += hours * 3600 * 1000 * 1000; };

    QCOMPARE(call(ApiHandler::Endpoint::RegisterDevice, kRegisterPath, registration(device)).status, 200);
    const Records old = vaultRecords(QStringLiteral("purge"), QStringLiteral("old"), 2, 0);
    const ApiResult synced = call(ApiHandler::Endpoint::Sync, kSyncPath, syncBody(kEpoch, old.entries));
    QCOMPARE(synced.status, 200);
    const QString mark = QJsonDocument::fromJson(synced.body)[QStringLiteral("new_sync_timestamp")].toString();
    const Records fresh = vaultRecords(QStringLiteral("purge"), QStringLiteral("new"), 2, 0);
    QCOMPARE(call(ApiHandler::Endpoint::KeyMoveUpload, kUploadPath,
                  uploadBody(QStringLiteral("slow-move"), 1, fresh.entriesFrom(0, 1)))
                 .status,
             200);
    passHours(12);
    QCOMPARE(call(ApiHandler::Endpoint::KeyMoveUpload, kUploadPath,
                  uploadBody(QStringLiteral("slow-move"), 1, fresh.entriesFrom(1, 1)))
                 .status,
             200);

    // It is now hour 23: the first page is 23 hours old and the second 11, so housekeeping must
    // keep both.
    passHours(11);
    handler.housekeeping();
    QCOMPARE(staged(), (QStringList{QStringLiteral("purge-e-0"), QStringLiteral("purge-e-1")}));
    // A day after the first page it goes; the second page stays its own day.
    passHours(2);
    handler.housekeeping();
    QCOMPARE(staged(), QStringList{QStringLiteral("purge-e-1")});
    // The commit names 2 entries but only 1 is still staged, so a move that took too long is
    // refused as a whole and not carried out in part.
    const ApiResult commit =
        call(ApiHandler::Endpoint::KeyMoveCommit, kCommitPath, commitBody(QStringLiteral("slow-move"), 1, mark, 2, 0));
    QCOMPARE(commit.status, 409);
    QVERIFY(commit.body.contains("4003"));
    // At hour 37 the second page is 25 hours old and goes too. An abandoned move thus leaves
    // nothing behind, even after a refused commit.
    passHours(12);
    handler.housekeeping();
    QCOMPARE(staged(), QStringList());
}
