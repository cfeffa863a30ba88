#include "cloud_test_helpers.h"
#include "screen_harness.h"

#include "platform/pref_keys.h"
#include "screens/home_page.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>

using namespace Qt::StringLiterals;
using CloudTest::reply;
using CloudTest::serverEntry;
using CloudTest::syncReply;

namespace {

const QString kLastSync = QString::fromLatin1(Prefs::kLastSyncTimestamp);

QAbstractButton* categoryChip(ScreenHarness& h, qint64 categoryId)
{
    return h.find<QAbstractButton>(u"categoryChip_"_s + QString::number(categoryId));
}

} // namespace

// What a manual synchronisation leaves on the home screen: the user's filter after a merge, and
// the stored synchronisation time after a merge that fails.
class TstHomeSyncOutcomes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void mergeKeepsSearchAndCategory();
    void failedMergeKeepsTheStoredTime();

private:
    // A connected vault on the peer; the automatic run after the first load stores "t1".
    MyHomePage* openConnected(ScreenHarness& h, const VaultKey& key)
    {
        h.ctx.preferences->setString(QString::fromLatin1(Prefs::kApiToken), CryptoService().encrypt(u"tok"_s, key));
        h.ctx.preferences->setString(QString::fromLatin1(Prefs::kDeviceId), u"ZGV2aWNl"_s);
        MyHomePage* home = h.openHome(key);
        if (!home || !QTest::qWaitFor([&] { return h.ctx.preferences->getString(kLastSync) == u"t1"_s; }, 30000))
            return nullptr;
        return home;
    }

    // The automatic run gets an empty change set; every later run gets `later`.
    void answerLaterRuns(const QByteArray& later)
    {
        m_peer.handler = [this, later](const HttpsPeer::Request&) {
            return reply(200, m_peer.requests.size() <= 1 ? syncReply(u"t1"_s) : later);
        };
    }

    HttpsPeer m_peer;
};

void TstHomeSyncOutcomes::init()
{
    m_peer.requests.clear();
    m_peer.handler = nullptr;
    m_peer.reply = {};
}

void TstHomeSyncOutcomes::mergeKeepsSearchAndCategory()
{
    ScreenHarness h(0.05, m_peer.contextAdjuster());
    const VaultKey key = ScreenHarness::randomKey();
    const qint64 work = h.addCategory(key, u"Trabajo"_s);
    h.addCategory(key, u"Casa"_s);
    h.addEntry(key, {{u"site"_s, u"Correo del trabajo"_s},
                     {u"username"_s, u"yo"_s},
                     {u"password"_s, u"x"_s},
                     {u"category_id"_s, work}});
    h.addEntry(key, {{u"site"_s, u"Correo personal"_s}, {u"username"_s, u"yo"_s}, {u"password"_s, u"x"_s}});
    QString workUuid;
    for (const Record& category : waitFor(h.ctx->database().getAllCategories())) {
        if (category.value(u"id"_s).toLongLong() == work)
            workUuid = category.value(u"uuid"_s).toString();
    }
    // From another computer: one entry that matches both the search and the category, one that
    // matches the search only, one that matches the category only.
    answerLaterRuns(syncReply(
        u"t2"_s, {serverEntry(key, u"5e1c0d9a-0000-4000-8000-000000000001"_s, u"Correo del equipo"_s, workUuid),
                  serverEntry(key, u"5e1c0d9a-0000-4000-8000-000000000002"_s, u"Correo antiguo"_s),
                  serverEntry(key, u"5e1c0d9a-0000-4000-8000-000000000003"_s, u"Nómina"_s, workUuid)}));
    QVERIFY(openConnected(h, key));

    h.click(categoryChip(h, work));
    h.type(h.find(u"searchField"_s), u"correo"_s);
    QCOMPARE(h.shownSites(), QStringList{u"Correo del trabajo"_s});

    h.click(h.find(u"syncButton"_s));
    QTRY_COMPARE(h.notices, QStringList{u"Sincronización completada."_s});
    QCOMPARE(h.shownSites(), (QStringList{u"Correo del equipo"_s, u"Correo del trabajo"_s}));
    QCOMPARE(h.countLine(), u"2 de 5 contraseñas"_s);
    QCOMPARE(h.find<QLineEdit>(u"searchField"_s)->text(), u"correo"_s);
    QVERIFY(categoryChip(h, work)->isChecked());
}

void TstHomeSyncOutcomes::failedMergeKeepsTheStoredTime()
{
    ScreenHarness h(0.05, m_peer.contextAdjuster());
    const VaultKey key = ScreenHarness::randomKey();
    h.addEntry(key, {{u"site"_s, u"Local"_s}, {u"username"_s, u"yo"_s}, {u"password"_s, u"x"_s}});
    // One new uuid twice: the database refuses the second insert and the merge fails.
    const QString uuid = u"5e1c0d9a-0000-4000-8000-0000000000aa"_s;
    answerLaterRuns(syncReply(u"t2"_s, {serverEntry(key, uuid, u"Uno"_s), serverEntry(key, uuid, u"Dos"_s)}));
    QVERIFY(openConnected(h, key));

    h.click(h.find(u"syncButton"_s));
    QTRY_COMPARE(h.notices.size(), 1);
    QVERIFY2(h.notices.first().startsWith(u"Error de sincronización: Exception: "_s), qPrintable(h.notices.first()));
    QVERIFY2(h.notices.first().contains(u"UNIQUE"_s, Qt::CaseInsensitive), qPrintable(h.notices.first()));
    QCOMPARE(h.noticeColours.first(), NoticeColour::Default);
    QCOMPARE(h.ctx.preferences->getString(kLastSync), std::optional<QString>(u"t1"_s));
    QTRY_VERIFY(!h.find(u"syncingCover"_s)->isVisible());
    QVERIFY(h.find(u"syncButton"_s)->isEnabled());

    // The next run lists the local changes from the same time again.
    m_peer.handler = [](const HttpsPeer::Request&) { return reply(200, syncReply(u"t3"_s)); };
    h.click(h.find(u"syncButton"_s));
    QTRY_COMPARE(h.ctx.preferences->getString(kLastSync), std::optional<QString>(u"t3"_s));
    QVERIFY(m_peer.requests.last().body.startsWith(R"({"last_sync_timestamp":"t1",)"));
}

QTEST_MAIN(TstHomeSyncOutcomes)
#include "tst_home_sync_outcomes.moc"
