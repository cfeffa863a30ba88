#include "cloud_test_helpers.h"
#include "screen_harness.h"

#include "platform/pref_keys.h"
#include "screens/home_page.h"
#include "shell/auto_lock_service.h"

#include <QAbstractButton>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using CloudTest::reply;
using CloudTest::serverEntry;
using CloudTest::syncReply;

namespace {

// The request limit of 60 s becomes 6 s: long enough for the checks made while a request hangs.
constexpr double kTimeScale = 0.1;

const QString kLastSync = QString::fromLatin1(Prefs::kLastSyncTimestamp);

} // namespace

// Synchronisation belongs to the open vault, not to a page: runs of every home page of the vault
// never overlap, and a lock ends a run so that nothing of it reaches the vault afterwards.
class TstVaultSync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void homePagesOfOneVaultNeverOverlapRuns();
    void lockDuringRunWritesNothing();

private:
    void connectVault(ScreenHarness& h, const VaultKey& key)
    {
        h.ctx.preferences->setString(QString::fromLatin1(Prefs::kApiToken), CryptoService().encrypt(u"tok"_s, key));
        h.ctx.preferences->setString(QString::fromLatin1(Prefs::kDeviceId), u"ZGV2aWNl"_s);
        h.ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsSetupComplete), true);
    }

    HttpsPeer m_peer;
};

void TstVaultSync::init()
{
    m_peer.requests.clear();
    m_peer.handler = nullptr;
    m_peer.reply = {};
}

void TstVaultSync::homePagesOfOneVaultNeverOverlapRuns()
{
    ScreenHarness h(kTimeScale, m_peer.contextAdjuster());
    const VaultKey key = ScreenHarness::randomKey();
    connectVault(h, key);
    // The first run's request is never answered: it hangs until the client gives up on it.
    m_peer.handler = [this](const HttpsPeer::Request&) {
        HttpsPeer::Reply answer = reply(200, syncReply(u"t"_s + QString::number(m_peer.requests.size())));
        if (m_peer.requests.size() == 1)
            answer.silence = HttpsPeer::Reply::Silence::Entirely;
        return answer;
    };
    QVERIFY(h.openHome(key));
    QTRY_COMPARE(m_peer.requests.size(), 1);

    // A second home page of the same vault (as one built again after navigating) loads and asks
    // for its automatic run while the first run is still in flight.
    auto* second = new MyHomePage(h.ui(), MyHomePage::kTitle, key);
    QSignalSpy loaded(second, &MyHomePage::loadFinished);
    h.navigator().push(second);
    QVERIFY(loaded.wait(30000));
    QVERIFY2(!QTest::qWaitFor([this] { return m_peer.requests.size() > 1; }, 1500),
             "a second run started while the first was in flight");
    QCOMPARE(h.ctx.preferences->getString(kLastSync), std::nullopt);

    // Once the first run has given up, the waiting one goes.
    QTRY_COMPARE_WITH_TIMEOUT(m_peer.requests.size(), 2, 30000);
    QTRY_COMPARE(h.ctx.preferences->getString(kLastSync), std::optional<QString>(u"t2"_s));
}

void TstVaultSync::lockDuringRunWritesNothing()
{
    ScreenHarness h(kTimeScale, m_peer.contextAdjuster());
    const VaultKey key = ScreenHarness::randomKey();
    h.addEntry(key, {{u"site"_s, u"Local"_s}, {u"username"_s, u"yo"_s}, {u"password"_s, u"x"_s}});
    connectVault(h, key);
    // The automatic run after the load gets nothing; during the manual one the vault locks while
    // the server is answering, and the answer carries an entry and a new time.
    m_peer.handler = [&](const HttpsPeer::Request&) {
        if (m_peer.requests.size() == 1)
            return reply(200, syncReply(u"t1"_s));
        h.window.autoLock().lockNow();
        return reply(200,
                     syncReply(u"t2"_s, {serverEntry(key, u"5e1c0d9a-0000-4000-8000-0000000000bb"_s, u"Servidor"_s)}));
    };
    QVERIFY(h.openHome(key));
    QTRY_COMPARE(h.ctx.preferences->getString(kLastSync), std::optional<QString>(u"t1"_s));

    h.click(h.find(u"syncButton"_s));
    QVERIFY(h.waitForPage(u"loginScreen"_s));
    QCOMPARE(h.navigator().pageCount(), 1);
    QTRY_COMPARE(m_peer.requests.size(), 2);

    // The reply reaches a locked vault: neither its entry nor its time is stored, and no page
    // shows anything of it.
    QVERIFY2(!QTest::qWaitFor([&] { return h.ctx.preferences->getString(kLastSync) != u"t1"_s; }, 1500),
             "the run went on after the lock");
    QCOMPARE(waitFor(h.ctx->database().getAllPasswords()).size(), 1);
    QCOMPARE(h.ctx.preferences->getString(kLastSync), std::optional<QString>(u"t1"_s));
    QVERIFY(h.notices.isEmpty());
    QCOMPARE(h.page()->objectName(), u"loginScreen"_s);
}

QTEST_MAIN(TstVaultSync)
#include "tst_vault_sync.moc"
