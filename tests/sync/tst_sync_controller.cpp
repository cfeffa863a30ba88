/*
 * Checks the controller that runs synchronisations for an open vault, against a local HTTPS peer.
 * request() returns the number of the run that will carry the request, and runFinished reports
 * that number, whether the run was manual, and its failure if there was one. One test follows two
 * runs to their end; the other calls stop() while the server is answering and checks that neither
 * signal, data nor sync time comes out of it. Runs proceed only while the event loop turns, so the
 * tests wait for the outcome with a time limit.
 */
#include "https_peer.h"
#include "test_context.h"

#include "platform/pref_keys.h"
#include "store/database_helper.h"
#include "sync/sync_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString kToken = u"tok"_s;
const QString kDeviceId = u"ZGV2aWNl"_s;
const QString kLastSync = QString::fromLatin1(Prefs::kLastSyncTimestamp);

HttpsPeer::Reply reply(int status, const QByteArray& body)
{
    HttpsPeer::Reply answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

// A reply with one entry the device does not have (its fields are opaque to the store).
QByteArray syncReply(const QString& timestamp)
{
    // The entry must be unknown to the device: an empty store after a stopped run then proves that
    // the change was dropped, not that there was nothing to apply.
    const QJsonObject entry{{u"uuid"_s, u"5e1c0d9a-0000-4000-8000-0000000000cc"_s},
                            {u"site"_s, u"c2l0ZQ==:eA==:eQ=="_s},
                            {u"username"_s, QString()},
                            {u"password"_s, QString()},
                            {u"notes"_s, QJsonValue::Null},
                            {u"url"_s, QJsonValue::Null},
                            {u"is_deleted"_s, false},
                            {u"created_at"_s, u"2024-05-01T08:00:00.000Z"_s},
                            {u"updated_at"_s, u"2024-05-01T08:00:00.000Z"_s},
                            {u"category_uuid"_s, QJsonValue::Null}};
    const QJsonObject body{{u"new_sync_timestamp"_s, timestamp},
                           {u"password_changes"_s, QJsonArray{entry}},
                           {u"category_changes"_s, QJsonArray()}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace

// The open vault's synchronisation: requests made during a run join one further run, and a stop
// (the lock) drops what the run in flight brings and the run that waits.
class SyncControllerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_peer.requests.clear();
        // Handlers capture locals of the test that set them, such as its controller, so an old one
        // must not be called in a later test. Without a handler the peer falls back to its
        // prepared reply.
        m_peer.handler = nullptr;
        m_peer.reply = {};
    }

    void requestsDuringARunJoinOneFurtherRun()
    {
        TestContext tc(1.0, m_peer.contextAdjuster());
        // The request being answered is already in the list, so the first reply carries t1 and the
        // second t2.
        m_peer.handler = [this](const HttpsPeer::Request&) {
            return reply(200, syncReply(u"t"_s + QString::number(m_peer.requests.size())));
        };
        SyncController sync(tc.context());
        QSignalSpy finished(&sync, &SyncController::runFinished);

        // The first request starts a run. The second comes during it and gets a new number; the
        // third joins the same waiting run and so gets that number again.
        const quint64 first = sync.request(kToken, kDeviceId, false);
        const quint64 second = sync.request(kToken, kDeviceId, true);
        QCOMPARE(sync.request(kToken, kDeviceId, false), second);
        QVERIFY(second > first);

        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 30000);
        // The arguments are the run's number, the manual flag and an exception pointer, which is
        // null when the run succeeded.
        QCOMPARE(finished.at(0).at(0).value<quint64>(), first);
        QCOMPARE(finished.at(0).at(1).toBool(), false);
        QCOMPARE(finished.at(1).at(0).value<quint64>(), second);
        // Manual: one of the requests it carries was.
        QCOMPARE(finished.at(1).at(1).toBool(), true);
        for (const QList<QVariant>& run : finished)
            QVERIFY(!run.at(2).value<std::exception_ptr>());
        // Three requests, two runs, two calls to the server. The stored time is that of the second
        // reply.
        QCOMPARE(m_peer.requests.size(), 2);
        QCOMPARE(tc.preferences->getString(kLastSync), std::optional<QString>(u"t2"_s));
    }

    void stopDropsWhatTheRunBrings_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("wipeOrders");
        QTest::newRow("changes and a new time") << 200 << syncReply(u"t1"_s) << 0;
        // The device was revoked whatever the screen shows: the order is still carried out.
        QTest::newRow("wipe order") << 403 << QByteArray("Device has been revoked\n") << 1;
    }

    void stopDropsWhatTheRunBrings()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, wipeOrders);
        TestContext tc(1.0, m_peer.contextAdjuster());
        SyncController sync(tc.context());
        int wipes = 0;
        sync.setWipeHandler([&wipes] { ++wipes; });
        QSignalSpy finished(&sync, &SyncController::runFinished);
        // The stop comes while the server answers the first run.
        m_peer.handler = [&](const HttpsPeer::Request&) {
            // Both requests below are made before the loop turns, so at this point one run is in
            // flight and another waits. stop() has to deal with both.
            sync.stop();
            return reply(status, body);
        };

        QVERIFY(sync.request(kToken, kDeviceId, true) > 0);
        QVERIFY(sync.request(kToken, kDeviceId, false) > 0);
        // Waits on isRunning() because a stopped run sends no runFinished that could be waited
        // for.
        QTRY_VERIFY_WITH_TIMEOUT(!sync.isRunning(), 30000);

        QCOMPARE(m_peer.requests.size(), 1);
        QCOMPARE(finished.size(), 0);
        // A revoked device is wiped once even though the controller was stopped before the reply
        // arrived; the other row must not call the handler.
        QCOMPARE(wipes, wipeOrders);
        // Neither the new time nor the entry may be stored: the two belong together, and here both
        // are dropped.
        QVERIFY(!tc.preferences->contains(kLastSync));
        QCOMPARE(::waitFor(tc->database().getAllPasswords()).size(), 0);
        // After a stop, requests are refused with 0, which is why accepted ones are checked above
        // to be greater than 0.
        QCOMPARE(sync.request(kToken, kDeviceId, true), quint64(0));
    }

private:
    HttpsPeer m_peer;
};

QTEST_GUILESS_MAIN(SyncControllerTest)
#include "tst_sync_controller.moc"
