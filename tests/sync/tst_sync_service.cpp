/*
 * Runs whole syncs against a local HTTPS peer and checks both ends: the requests the peer
 * recorded, and the preferences and database left on the device. A test gives the peer a fixed
 * reply or a handler, runs the sync, usually through failureOf, which turns the outcome into a
 * comparable text, and then reads back what was sent and stored. The peer is shared by the whole
 * class and must be reset before each test, while a test makes its own TestContext. The stored
 * last sync time ties the cases together: a request sends it, and it may move only after the reply
 * has been merged.
 */
#include "https_peer.h"
#include "test_context.h"

#include "platform/pref_keys.h"
#include "protocol/errors.h"
#include "store/database_helper.h"
#include "sync/sync_runner.h"
#include "sync/sync_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

namespace {

const QString kToken = QStringLiteral("tok");
// Goes out unchanged in the device-id header, which the first test compares byte for byte.
const QString kDeviceId = QStringLiteral("ZGV2aWNl");
const QString kLastSync = QString::fromLatin1(Prefs::kLastSyncTimestamp);

// A server change for an entry the device does not have; its fields are opaque to the store.
QJsonObject serverEntry(const QString& uuid, const QString& categoryUuid = QString())
{
    // A null categoryUuid, the default, becomes an explicit JSON null, so an entry without a
    // category still carries the key. An empty but non-null string would be sent as text instead.
    return QJsonObject{
        {QStringLiteral("uuid"), uuid},
        {QStringLiteral("site"), QStringLiteral("c2l0ZQ==:eA==:eQ==")},
        {QStringLiteral("username"), QStringLiteral("")},
        {QStringLiteral("password"), QStringLiteral("")},
        {QStringLiteral("notes"), QJsonValue::Null},
        {QStringLiteral("url"), QJsonValue::Null},
        {QStringLiteral("is_deleted"), false},
        {QStringLiteral("created_at"), QStringLiteral("2024-05-01T08:00:00.000Z")},
        {QStringLiteral("updated_at"), QStringLiteral("2024-05-01T08:00:00.000Z")},
        {QStringLiteral("category_uuid"),
         categoryUuid.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(categoryUuid)},
    };
}

// Builds a reply body. An undefined timestamp leaves its key out, whereas a null one would be
// written as null. No has_more key is written, and a run that gets such a reply ends after one
// exchange, as the request count of 1 in the first test shows.
QByteArray syncReply(const QJsonValue& timestamp, const QJsonArray& entries = {}, const QJsonArray& categories = {})
{
    QJsonObject reply{{QStringLiteral("password_changes"), entries}, {QStringLiteral("category_changes"), categories}};
    if (!timestamp.isUndefined())
        reply.insert(QStringLiteral("new_sync_timestamp"), timestamp);
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

// A body that is not a JSON object gives an empty object here, so a bad request shows up as empty
// values in the later comparisons and not as an error in this helper.
QJsonObject bodyOf(const HttpsPeer::Request& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Runs one sync to its end. Success gives a null string, which compares equal to QString(); an
// error that orders a remote wipe gives the word "wipe"; any other std::exception gives its
// errorText.
QString failureOf(TestContext& tc)
{
    try {
        ::waitFor(SyncService::synchronize(tc.context(), kToken, kDeviceId));
    } catch (const std::exception& e) {
        // The wipe order is told apart before the text is made, so the table of failures can name
        // it without depending on its wording.
        return SyncService::isRemoteWipeOrder(e) ? QStringLiteral("wipe") : errorText(e);
    }
    return {};
}

} // namespace

class SyncServiceTest : public QObject
{
    Q_OBJECT

private:
    HttpsPeer m_peer;

private Q_SLOTS:
    void init()
    {
        // Tests count requests and index them from the start, so requests left by an earlier test
        // would shift those numbers.
        m_peer.requests.clear();
        // Handlers below capture locals of their test by reference; one kept past its test would
        // refer to objects that are gone. With no handler set, the peer answers with m_peer.reply.
        m_peer.handler = nullptr;
        m_peer.reply = {};
    }

    // One complete exchange in both directions: a live entry with a category and a deleted entry
    // go out, an entry and its category come in, and the incoming entry must end up linked to the
    // local row of the incoming category.
    void firstRunSendsEveryRowAndMergesTheReply()
    {
        TestContext tc(1.0, m_peer.contextAdjuster());
        DatabaseHelper& db = tc->database();
        const qint64 categoryId = ::waitFor(db.addCategory(QStringLiteral("Trabajo"), testKey()));
        ::waitFor(db.addPassword({{QStringLiteral("site"), QStringLiteral("correo")},
                                  {QStringLiteral("username"), QStringLiteral("ana")},
                                  {QStringLiteral("password"), QStringLiteral("secreto")},
                                  {QStringLiteral("category_id"), categoryId}},
                                 testKey()));
        const qint64 gone = ::waitFor(db.addPassword({{QStringLiteral("site"), QStringLiteral("viejo")},
                                                      {QStringLiteral("username"), QStringLiteral("bea")},
                                                      {QStringLiteral("password"), QStringLiteral("x")}},
                                                     testKey()));
        ::waitFor(db.deletePassword(gone));
        // The server's id of 77 is never looked for afterwards; the local id is found through the
        // uuid. is_deleted is the number 0 here and the boolean false in serverEntry, so both
        // forms pass through the merge.
        const QJsonObject newCategory{{QStringLiteral("id"), 77},
                                      {QStringLiteral("uuid"), QStringLiteral("cat-server")},
                                      {QStringLiteral("name"), QStringLiteral("bmFtZQ==:eA==:eQ==")},
                                      {QStringLiteral("icon_name"), QStringLiteral("star")},
                                      {QStringLiteral("is_deleted"), 0},
                                      {QStringLiteral("created_at"), QStringLiteral("2024-05-01T08:00:00.000Z")},
                                      {QStringLiteral("updated_at"), QStringLiteral("2024-05-01T08:00:00.000Z")}};
        // The time has six decimals, unlike the three used in the other times of this test, so the
        // later check on the preference shows that the server's text is kept as received and not
        // reformatted.
        m_peer.reply.body =
            syncReply(QStringLiteral("2024-05-01T09:00:00.123456Z"),
                      {serverEntry(QStringLiteral("entry-server"), QStringLiteral("cat-server"))}, {newCategory});

        QCOMPARE(failureOf(tc), QString());

        QCOMPARE(m_peer.requests.size(), 1);
        const HttpsPeer::Request& request = m_peer.requests.first();
        QCOMPARE(request.target, QByteArray("/vazuzizadaz/api/sync"));
        QCOMPARE(request.header("device-id"), kDeviceId.toUtf8());
        // These three checks use the raw bytes because QJsonObject sorts its keys, so a parsed
        // body could not show the order in which they were sent. With no stored time the request
        // starts from the epoch.
        QVERIFY(request.body.startsWith(R"({"last_sync_timestamp":"1970-01-01T00:00:00.000Z","password_changes":[{)"));
        QVERIFY(request.body.contains(R"(],"category_changes":[{"id":)"));
        QVERIFY(request.body.endsWith(R"(}],"page_size":1000,"key_generation":1,"protocol_version":2})"));
        const QJsonObject sent = bodyOf(request);
        const QJsonArray sentEntries = sent.value(QStringLiteral("password_changes")).toArray();
        QCOMPARE(sentEntries.size(), 2); // the deleted row travels too
        const QJsonArray sentCategories = sent.value(QStringLiteral("category_changes")).toArray();
        QCOMPARE(sentCategories.size(), 1);
        // The test does not choose the uuid of the local category, so it takes it from the request
        // and then looks for an entry that points to the category by that same uuid.
        const QString localCategoryUuid = sentCategories.at(0).toObject().value(QStringLiteral("uuid")).toString();
        // Just one of the two entries has a category and their order is not fixed, so a single
        // match in either place is enough.
        bool sawCategoryReference = false;
        for (const QJsonValue& entry : sentEntries)
            sawCategoryReference |=
                entry.toObject().value(QStringLiteral("category_uuid")).toString() == localCategoryUuid;
        QVERIFY(sawCategoryReference);

        QCOMPARE(tc.preferences->getString(kLastSync), QStringLiteral("2024-05-01T09:00:00.123456Z"));
        const RecordList entries = ::waitFor(db.getAllPasswords());
        const RecordList categories = ::waitFor(db.getAllCategories());
        QCOMPARE(entries.size(), 2); // the live local one and the server's
        QCOMPARE(categories.size(), 2);
        // -1 differs from the 0 that toLongLong gives for a null category_id, so a category that
        // never arrived and an entry without a link cannot pass as a match.
        qint64 serverCategoryId = -1;
        for (const Record& category : categories) {
            if (category.value(QStringLiteral("uuid")).toString() == QLatin1String("cat-server"))
                serverCategoryId = category.value(QStringLiteral("id")).toLongLong();
        }
        // The link is compared inside the loop, which would pass unnoticed if the server's entry
        // were missing; this flag makes that case fail.
        bool merged = false;
        for (const Record& entry : entries) {
            if (entry.value(QStringLiteral("uuid")).toString() == QLatin1String("entry-server")) {
                merged = true;
                QCOMPARE(entry.value(QStringLiteral("category_id")).toLongLong(), serverCategoryId);
            }
        }
        QVERIFY(merged);
    }

    void storedTimeIsSentAndReplacedByWhateverTheServerSays()
    {
        TestContext tc(1.0, m_peer.contextAdjuster());
        tc.preferences->setString(kLastSync, QStringLiteral("2024-05-01T09:00:00.000Z"));
        // An empty object is a valid reply: no changes, no time and no further page.
        m_peer.reply.body = "{}";
        QCOMPARE(failureOf(tc), QString());
        QCOMPARE(bodyOf(m_peer.requests.last()).value(QStringLiteral("last_sync_timestamp")).toString(),
                 QStringLiteral("2024-05-01T09:00:00.000Z"));
        // No time in the reply stores an empty text, and the next run sends it as it is.
        QCOMPARE(tc.preferences->getString(kLastSync), QString(""));
        QCOMPARE(failureOf(tc), QString());
        // The whole body is compared, which also shows that lists without changes are sent as
        // empty arrays and not left out.
        QCOMPARE(
            m_peer.requests.last().body,
            QByteArray(
                R"({"last_sync_timestamp":"","password_changes":[],"category_changes":[],"page_size":1000,"key_generation":1,"protocol_version":2})"));
    }

    // The failure column holds the text expected from failureOf. An empty one stands for any text
    // that starts with "Exception: ", for rows where the exact wording does not matter.
    void failuresLeaveTheStoredTime_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");

        // A wipe order comes in two forms: plain text with a final line break under status 403,
        // and a JSON error code under status 400.
        QTest::newRow("revoked") << 403 << QByteArray("Device has been revoked\n") << QStringLiteral("wipe");
        QTest::newRow("wipe code") << 400 << QByteArray(R"({"error":{"code":3002}})") << QStringLiteral("wipe");
        QTest::newRow("token refused") << 401 << QByteArray(R"({"error":{"code":2001}})")
                                       << QStringLiteral("El token de API es incorrecto o ha sido revocado. Por "
                                                         "favor, configúralo de nuevo en los ajustes.");
        // From here on the status is 200, so the HTTP call itself succeeds and the failure arises
        // while the reply is read or merged.
        QTest::newRow("malformed reply") << 200 << QByteArray(R"({"password_changes":"x"})") << QString();
        // This reply does carry a time, "new". If it were saved before the merge had succeeded,
        // the test would find it in place of "old".
        QTest::newRow("merge fails: unknown column")
            << 200
            << syncReply(QStringLiteral("new"), {QJsonObject{{QStringLiteral("uuid"), QStringLiteral("u")},
                                                             {QStringLiteral("no_such_column"), 1}}})
            << QString();
        // The database is fresh, so neither entry matches a row that was there before the merge;
        // the clash is between the two changes of one reply.
        QTest::newRow("merge fails: one new uuid twice")
            << 200
            << syncReply(QStringLiteral("new"),
                         {serverEntry(QStringLiteral("twice")), serverEntry(QStringLiteral("twice"))})
            << QString();
    }

    void failuresLeaveTheStoredTime()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        m_peer.reply.status = status;
        m_peer.reply.body = body;
        TestContext tc(1.0, m_peer.contextAdjuster());
        // "old" is not a date, which is enough here: the test asks only whether the stored text is
        // still the same after the failure.
        tc.preferences->setString(kLastSync, QStringLiteral("old"));

        const QString text = failureOf(tc);
        if (failure.isEmpty())
            QVERIFY2(text.startsWith(QStringLiteral("Exception: ")), qPrintable(text));
        else
            QCOMPARE(text, failure);
        QCOMPARE(tc.preferences->getString(kLastSync), QStringLiteral("old"));
    }

    // Any number of local changes and of server changes go in exchanges of bounded size; each
    // exchange counts once merged, so a run cut short goes on from there.
    void runsExchangeInBoundedPages()
    {
        TestContext tc(1.0, m_peer.contextAdjuster());
        DatabaseHelper& db = tc->database();
        // The inserts are all started first and awaited afterwards, so the loop does not wait for
        // one row before it asks for the next.
        QList<QFuture<qint64>> adding;
        for (int i = 0; i < 2500; ++i)
            adding.append(db.addPassword({{QStringLiteral("site"), QStringLiteral("s%1").arg(i)},
                                          {QStringLiteral("username"), QStringLiteral("u")},
                                          {QStringLiteral("password"), QStringLiteral("p")}},
                                         testKey()));
        // Every row must be stored before the sync starts, or the page sizes checked below would
        // depend on timing.
        for (QFuture<qint64>& added : adding)
            ::waitFor(added);
        bool failSecond = true;
        m_peer.handler = [&](const HttpsPeer::Request&) {
            HttpsPeer::Reply reply;
            // The request being answered is already in the list, so the first one sees n = 1. The
            // failed request stays counted too, which makes the retry n = 3.
            const int n = int(m_peer.requests.size());
            if (n == 2 && failSecond) {
                failSecond = false;
                reply.status = 500;
                reply.body = "{}";
                return reply;
            }
            // The request number goes into both the time and the uuid: n = 1 gives second 01 and
            // server-1, n = 3 gives 03 and server-3. At n = 4 has_more turns false and the run
            // ends.
            QJsonObject body{
                {QStringLiteral("new_sync_timestamp"), QStringLiteral("2024-05-01T09:00:0%1.000000Z").arg(n)},
                {QStringLiteral("password_changes"), QJsonArray{serverEntry(QStringLiteral("server-%1").arg(n))}},
                {QStringLiteral("has_more"), n < 4}};
            reply.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
            return reply;
        };
        QVERIFY(!failureOf(tc).isEmpty()); // the second exchange fails
        // The first exchange was merged before the second failed, so its time stays although the
        // run as a whole reports an error.
        QCOMPARE(tc.preferences->getString(kLastSync), QStringLiteral("2024-05-01T09:00:01.000000Z"));
        QCOMPARE(failureOf(tc), QString());

        QList<int> sent;
        QStringList since;
        for (const HttpsPeer::Request& request : std::as_const(m_peer.requests)) {
            const QJsonObject body = bodyOf(request);
            sent << int(body.value(QStringLiteral("password_changes")).toArray().size());
            since << body.value(QStringLiteral("last_sync_timestamp")).toString();
            QCOMPARE(body.value(QStringLiteral("page_size")).toInt(), SyncService::kBatchSize);
        }
        // Requests: 1000 (taken), 1000 (failed), then the same 1000 again and the last 500.
        QCOMPARE(sent, (QList<int>{1000, 1000, 1000, 500}));
        // The retry sends the time of exchange 1 again because the failed exchange stored none.
        // The last request already has the time of exchange 3, from the same run.
        QCOMPARE(since, (QStringList{QString::fromLatin1(Prefs::kDefaultLastSyncTimestamp),
                                     QStringLiteral("2024-05-01T09:00:01.000000Z"),
                                     QStringLiteral("2024-05-01T09:00:01.000000Z"),
                                     QStringLiteral("2024-05-01T09:00:03.000000Z")}));
        QCOMPARE(tc.preferences->getString(kLastSync), QStringLiteral("2024-05-01T09:00:04.000000Z"));
        // The three extra rows are server-1, server-3 and server-4; request 2 was answered with an
        // error and brought none.
        QCOMPARE(::waitFor(db.getAllPasswords()).size(), 2500 + 3);
        // Nothing is left to send, and what the server sent is not sent back.
        QCOMPARE(::waitFor(db.getUnsentChanges(10)).passwordChanges.size(), 0);
    }

    void aServerThatRepeatsThePageStopsTheRun()
    {
        TestContext tc(1.0, m_peer.contextAdjuster());
        // The same reply comes back each time. Request 1 moves the time from the epoch to
        // 09:00:00; request 2 sends 09:00:00 and gets it back with has_more still true. Nothing
        // advances, so the run must end with an error after 2 requests instead of asking forever.
        m_peer.reply.body = R"({"new_sync_timestamp":"2024-05-01T09:00:00.000000Z","has_more":true})";
        QCOMPARE(failureOf(tc), QStringLiteral("Exception: El servidor repite la misma página de cambios."));
        QCOMPARE(m_peer.requests.size(), 2);
    }

    void aServerThatLostTrackGetsEverythingOnce()
    {
        TestContext tc(1.0, m_peer.contextAdjuster());
        DatabaseHelper& db = tc->database();
        ::waitFor(db.addPassword({{QStringLiteral("site"), QStringLiteral("a")},
                                  {QStringLiteral("username"), QStringLiteral("u")},
                                  {QStringLiteral("password"), QStringLiteral("p")}},
                                 testKey()));
        m_peer.reply.body = syncReply(QStringLiteral("2024-05-01T09:00:00.000000Z"));
        QCOMPARE(failureOf(tc), QString());
        QCOMPARE(failureOf(tc), QString());
        // Shows that the row counts as sent after the first run, so the 1 at the end of the test
        // means it was sent again and had not simply been pending.
        QCOMPARE(bodyOf(m_peer.requests.last()).value(QStringLiteral("password_changes")).toArray().size(), 0);
        // The epoch means the server does not know this device's time: everything goes again.
        m_peer.reply.body = syncReply(QStringLiteral("1970-01-01T00:00:00.000000Z"));
        QCOMPARE(failureOf(tc), QString());
        // The peer gives an ordinary time again, so the request of this last run is the one that
        // must carry the row after the epoch was received.
        m_peer.reply.body = syncReply(QStringLiteral("2024-05-01T09:00:01.000000Z"));
        QCOMPARE(failureOf(tc), QString());
        QCOMPARE(bodyOf(m_peer.requests.last()).value(QStringLiteral("password_changes")).toArray().size(), 1);
    }

    // Overlapping runs would list changes from the same stored time and merge side by side; through
    // the runner each run starts from where the one before it left off, and any number of
    // requests during a run give one further run.
    void runsThroughTheRunnerNeverOverlap()
    {
        TestContext tc(1.0, m_peer.contextAdjuster());
        // Both replies carry the entry "same", and their times are t1 and t2 by request number.
        // The second merge meets a row that exists already and must not add another, hence the
        // final count of 1.
        m_peer.handler = [&](const HttpsPeer::Request&) {
            HttpsPeer::Reply reply;
            reply.body =
                syncReply(QStringLiteral("t%1").arg(m_peer.requests.size()), {serverEntry(QStringLiteral("same"))});
            return reply;
        };
        SyncRunner runner;
        // The spy is connected before the first request, so an early idle signal cannot be missed.
        QSignalSpy idle(&runner, &SyncRunner::idle);
        QStringList failures;
        // This lambda is a coroutine and reaches its captures through the lambda object even after
        // it has been suspended, so the captured locals must outlive the runs. Waiting for idle
        // below keeps them in scope.
        const auto run = [&]() -> QCoro::Task<> {
            try {
                co_await SyncService::synchronize(tc.context(), kToken, kDeviceId);
            } catch (const std::exception& e) {
                // Errors are collected, not passed on to the runner, so that the comparison below
                // prints their text.
                failures.append(errorText(e));
            }
        };
        // The first request starts a run, and the three made while it is going fold into one more,
        // which gives 2 requests at the peer and not 4.
        for (int i = 0; i < 4; ++i)
            runner.request(run);
        QVERIFY(idle.wait(30000));
        QCOMPARE(failures, QStringList());
        QCOMPARE(m_peer.requests.size(), 2);
        QCOMPARE(bodyOf(m_peer.requests[0]).value(QStringLiteral("last_sync_timestamp")).toString(),
                 QString::fromLatin1(Prefs::kDefaultLastSyncTimestamp));
        // The second run can send t1 only if it read the stored time after the first run had saved
        // it.
        QCOMPARE(bodyOf(m_peer.requests[1]).value(QStringLiteral("last_sync_timestamp")).toString(),
                 QStringLiteral("t1"));
        QCOMPARE(tc.preferences->getString(kLastSync), QStringLiteral("t2"));
        QCOMPARE(::waitFor(tc->database().getAllPasswords()).size(), 1);
    }
};

// Runs the tests with an event loop but no display. The moc file is included below because a class
// with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(SyncServiceTest)
#include "tst_sync_service.moc"
