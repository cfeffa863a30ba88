#include "cloud_test_helpers.h"
#include "screen_harness.h"

#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "screens/home_page.h"

#include <QAbstractButton>
#include <QFile>
#include <QJsonObject>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

using namespace Qt::StringLiterals;
using CloudTest::reply;
using CloudTest::serverEntry;
using CloudTest::syncReply;

namespace {

// The request limit of 60 s must stay well above a TLS exchange on a loaded machine (1.2 s here),
// while the notice and wipe delays stay short.
constexpr double kTimeScale = 0.02;

const QString kLastSync = QString::fromLatin1(Prefs::kLastSyncTimestamp);
const QString kWipeNotice = u"Este dispositivo ha sido desvinculado. Borrando datos locales..."_s;
const QString kTokenRefused =
    u"El token de API es incorrecto o ha sido revocado. Por favor, configúralo de nuevo en los ajustes."_s;

} // namespace

// The home screen's synchronisation runs against a local HTTPS cloud: the automatic one after
// each load, the one of the sync button, their notices and console lines, and a remote wipe.
class TstHomeSync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void manualRunMergesAndKeepsTheFilter();
    void failuresAreReportedByMode();
    void remoteWipeReturnsToWelcome_data();
    void remoteWipeReturnsToWelcome();
    void failureAfterALockMidRun_data();
    void failureAfterALockMidRun();

private:
    // A connected vault on the peer; the first request (the automatic run) gets `first`.
    MyHomePage* openConnected(ScreenHarness& h, const VaultKey& key)
    {
        h.ctx.preferences->setString(QString::fromLatin1(Prefs::kApiToken), CryptoService().encrypt(u"tok"_s, key));
        h.ctx.preferences->setString(QString::fromLatin1(Prefs::kDeviceId), u"ZGV2aWNl"_s);
        h.ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsSetupComplete), true);
        return h.openHome(key);
    }

    HttpsPeer m_peer;
};

void TstHomeSync::init()
{
    m_peer.requests.clear();
    m_peer.handler = nullptr;
    m_peer.reply = {};
}

void TstHomeSync::manualRunMergesAndKeepsTheFilter()
{
    ScreenHarness h(kTimeScale, m_peer.contextAdjuster());
    const VaultKey key = ScreenHarness::randomKey();
    h.addEntry(key, {{u"site"_s, u"Local"_s}, {u"username"_s, u"yo"_s}, {u"password"_s, u"x"_s}});
    const QJsonObject fromServer = serverEntry(key, u"0b7f4c1e-1111-4222-8333-444455556666"_s, u"Servidor"_s);
    m_peer.handler = [&](const HttpsPeer::Request&) {
        return m_peer.requests.size() <= 1 ? reply(200, syncReply(u"t1"_s))
                                           : reply(200, syncReply(u"t2"_s, {fromServer}));
    };
    MyHomePage* home = openConnected(h, key);
    QVERIFY(home);

    // The automatic run after the load works silently.
    QTRY_COMPARE(h.ctx.preferences->getString(kLastSync), std::optional<QString>(u"t1"_s));
    QCOMPARE(m_peer.requests.size(), 1);
    QCOMPARE(m_peer.requests.first().target, QByteArray("/vazuzizadaz/api/sync"));
    QVERIFY(h.notices.isEmpty());

    h.type(h.find(u"searchField"_s), u"serv"_s);
    QCOMPARE(h.shownSites(), QStringList());

    auto* sync = h.find<QAbstractButton>(u"syncButton"_s);
    QSignalSpy loads(home, &MyHomePage::loadFinished);
    h.click(sync);
    QVERIFY(h.find(u"syncingCover"_s)->isVisible());
    QVERIFY(!sync->isEnabled());

    QTRY_COMPARE(h.notices, QStringList{u"Sincronización completada."_s});
    QCOMPARE(h.noticeColours.first(), NoticeColour::Success);
    QCOMPARE(h.shownSites(), QStringList{u"Servidor"_s});
    QCOMPARE(h.countLine(), u"1 de 2 contraseñas"_s);
    QCOMPARE(h.find<QLineEdit>(u"searchField"_s)->text(), u"serv"_s);
    QVERIFY(!h.find(u"syncingCover"_s)->isVisible());
    QVERIFY(sync->isEnabled());
    QCOMPARE(h.ctx.preferences->getString(kLastSync), std::optional<QString>(u"t2"_s));
    // The manual run reloads by itself; no automatic run follows it. Automatic runs come after a
    // reload only, which reads the store, decrypts on the pool and sorts there: once the store has
    // answered a later read and the pool's work has been delivered twice over, a reload would have
    // ended.
    waitFor(h.ctx->database().getAllCategories());
    for (int round = 0; round < 2; ++round) {
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(deliverPostedEvents());
    }
    QCOMPARE(loads.count(), 0);
    QCOMPARE(m_peer.requests.size(), 2);
}

void TstHomeSync::failuresAreReportedByMode()
{
    ScreenHarness h(kTimeScale, m_peer.contextAdjuster());
    m_peer.reply = reply(401, R"({"error":{"code":2001}})");
    ConsoleCapture console;
    QVERIFY(openConnected(h, ScreenHarness::randomKey()));

    // Automatic: a console line, nothing on screen.
    QTRY_VERIFY(console.lines().contains(u"Error en sincronización automática: "_s + kTokenRefused));
    QVERIFY(h.notices.isEmpty());

    // Manual: a notice in the default colour.
    h.click(h.find(u"syncButton"_s));
    QTRY_COMPARE(h.notices, QStringList{u"Error de sincronización: "_s + kTokenRefused});
    QCOMPARE(h.noticeColours.first(), NoticeColour::Default);
    QTRY_VERIFY(h.find(u"syncButton"_s)->isEnabled());
    QVERIFY(!h.find(u"syncingCover"_s)->isVisible());
    QVERIFY(!h.ctx.preferences->contains(kLastSync));
}

void TstHomeSync::remoteWipeReturnsToWelcome_data()
{
    QTest::addColumn<bool>("manual");
    QTest::newRow("automatic run") << false;
    QTest::newRow("manual run") << true;
}

void TstHomeSync::remoteWipeReturnsToWelcome()
{
    QFETCH(bool, manual);
    ScreenHarness h(kTimeScale, m_peer.contextAdjuster());
    const VaultKey key = ScreenHarness::randomKey();
    h.addEntry(key, {{u"site"_s, u"Local"_s}, {u"username"_s, u"yo"_s}, {u"password"_s, u"x"_s}});
    m_peer.handler = [&](const HttpsPeer::Request&) {
        return manual && m_peer.requests.size() <= 1 ? reply(200, syncReply(u"t1"_s))
                                                     : reply(403, "Device has been revoked\n");
    };
    QVERIFY(openConnected(h, key));
    if (manual) {
        QTRY_COMPARE(h.ctx.preferences->getString(kLastSync), std::optional<QString>(u"t1"_s));
        h.click(h.find(u"syncButton"_s));
    }

    QVERIFY(h.waitForPage(u"welcomeScreen"_s));
    QCOMPARE(h.navigator().pageCount(), 1);
    QCOMPARE(h.notices.value(0), kWipeNotice);
    QCOMPARE(h.noticeColours.value(0), NoticeColour::Warning);
    QVERIFY(!h.ctx.preferences->contains(QString::fromLatin1(Prefs::kIsSetupComplete)));
    QVERIFY(!h.ctx.preferences->contains(QString::fromLatin1(Prefs::kMasterHash)));
    QVERIFY(!QFile::exists(h.ctx->database().databasePath()));
}

void TstHomeSync::failureAfterALockMidRun_data()
{
    QTest::addColumn<bool>("manual");
    QTest::addColumn<bool>("revoked");
    QTest::newRow("automatic run, token refused") << false << false;
    QTest::newRow("automatic run, device revoked") << false << true;
    QTest::newRow("manual run, device revoked") << true << true;
}

// The vault locks while a run waits for the cloud, and the run then fails: the failure touches no
// page that is gone, a wipe order is still carried out, and any other failure is dropped with the run.
void TstHomeSync::failureAfterALockMidRun()
{
    QFETCH(bool, manual);
    QFETCH(bool, revoked);
    ScreenHarness h(kTimeScale, m_peer.contextAdjuster());
    const VaultKey key = ScreenHarness::randomKey();
    h.addEntry(key, {{u"site"_s, u"Local"_s}, {u"username"_s, u"yo"_s}, {u"password"_s, u"x"_s}});
    ConsoleCapture console;
    QPointer<MyHomePage> home;
    bool goneBeforeTheAnswer = false;
    m_peer.handler = [&](const HttpsPeer::Request&) {
        if (manual && m_peer.requests.size() <= 1)
            return reply(200, syncReply(u"t1"_s));
        h.lock(); // with the request on its way
        goneBeforeTheAnswer = home.isNull();
        return revoked ? reply(403, "Device has been revoked\n") : reply(401, R"({"error":{"code":2001}})");
    };
    home = openConnected(h, key);
    QVERIFY(home);
    if (manual) {
        QTRY_COMPARE(h.ctx.preferences->getString(kLastSync), std::optional<QString>(u"t1"_s));
        h.click(h.find(u"syncButton"_s));
    }

    QVERIFY(h.waitForPage(u"loginScreen"_s));
    QTRY_VERIFY(goneBeforeTheAnswer);
    if (revoked) {
        QVERIFY(h.waitForPage(u"welcomeScreen"_s));
        QCOMPARE(h.navigator().pageCount(), 1);
        QCOMPARE(h.notices, QStringList{kWipeNotice});
        QVERIFY(!h.ctx.preferences->contains(QString::fromLatin1(Prefs::kIsSetupComplete)));
        QVERIFY(!QFile::exists(h.ctx->database().databasePath()));
    } else {
        // The lock stopped the run: its failure, arriving afterwards, is dropped without a word.
        QTest::qWait(200);
        QCOMPARE(console.lines(), QStringList{});
        QVERIFY(h.notices.isEmpty());
        QCOMPARE(h.navigator().pageCount(), 1);
        QCOMPARE(h.page()->objectName(), u"loginScreen"_s);
        QVERIFY(h.ctx.preferences->contains(QString::fromLatin1(Prefs::kIsSetupComplete)));
        QVERIFY(QFile::exists(h.ctx->database().databasePath()));
    }
}

QTEST_MAIN(TstHomeSync)
#include "tst_home_sync.moc"
