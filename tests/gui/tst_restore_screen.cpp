/*
 * Runs the restore screen against a local HTTPS peer that plays the cloud. A test first tells the
 * peer what to answer, then opens the screen from the welcome screen, fills in both fields and
 * presses restore. What follows is checked on three sides: the requests the peer received, the
 * stored preferences, and the notices and pages the user sees. The peer and the derived key are
 * shared by all tests, so init clears the peer's requests and answers before each one. Every test
 * builds a new harness, and with it new preferences.
 */
#include "cloud_test_helpers.h"
#include "settings_test_helpers.h"

#include "device/device_info_service.h"
#include "platform/pref_keys.h"
#include "screens/home_page.h"
#include "screens/welcome_screen.h"
#include "shell/widgets/text_field.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

using namespace Qt::StringLiterals;
using CloudTest::reply;

namespace {

// Long enough for a TLS handshake on a busy machine, short enough that a silent server ends the
// wait within a few seconds (its 60 s limit runs scaled).
constexpr double kTimeScale = 0.05;

// The checks on the request header, the decrypted preference and the field all compare it whole,
// so trimming it anywhere on the way would show.
const QString kToken = u"tok-restaurado "_s; // the blank at the end is part of the token
const QString kFillBoth = u"Por favor, completa todos los campos."_s;
const QByteArray kRegisterPath = "/vazuzizadaz/api/device/register";

// A missing preference reads as an empty string, which fails a comparison with any real value
// without a check of its own.
QString pref(ScreenHarness& h, const char* key)
{
    return h.ctx.preferences->getString(QString::fromLatin1(key)).value_or(QString());
}

// The body of a setup-info answer: the salt and the verification hash, both as base64 text, from
// which the client can check the master password by itself.
QByteArray setupInfo(const QString& salt, const QString& hash)
{
    return QJsonDocument(QJsonObject{{u"master_key_salt"_s, salt}, {u"verification_hash"_s, hash}})
        .toJson(QJsonDocument::Compact);
}

// A local port that nobody listens on.
quint16 closedPort()
{
    // Listening without a port number lets the system pick a free one. The server is destroyed on
    // return, which closes that port again, so a connection to it is refused.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

// The restore screen, from the welcome screen, against a local HTTPS cloud: its field check, the
// master password checked before the device registers, the failure notices, and the home screen
// that a restore opens above the welcome screen.
class TstRestoreScreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase once before all tests, and init before each test and each data
    // row.
    void initTestCase();
    void init();
    void showsItsFormAndGoesBack();
    void emptyFieldIsRefused_data();
    void emptyFieldIsRefused();
    void restoreOpensHomeAboveWelcome();
    void failureShowsNoticeAndStoresNothing_data();
    void failureShowsNoticeAndStoresNothing();
    void leftScreenStaysSilent();

private:
    // The welcome screen, then the restore screen from its button.
    static bool openRestore(ScreenHarness& h)
    {
        h.window.showFirstPage(new WelcomeScreen(h.ui()));
        h.click(h.find(u"restoreVaultButton"_s));
        return h.waitForPage(u"restoreScreen"_s, 10000);
    }

    static void fillAndRestore(ScreenHarness& h, const QString& token, const QString& password)
    {
        h.type(h.find(u"apiTokenInput"_s), token);
        h.type(h.find(u"masterPasswordInput"_s), password);
        h.click(h.find(u"restoreButton"_s));
    }

    // Answers setup-info, the registration and every sync as given.
    void serve(HttpsPeer::Reply setup, HttpsPeer::Reply registration = reply(204, {}),
               HttpsPeer::Reply sync = reply(200, "{}"))
    {
        // The replies are captured by value, because the handler runs long after the arguments of
        // serve are gone. The setup-info request is told by its method, the registration by its
        // path; what remains counts as a sync.
        m_peer.handler = [=](const HttpsPeer::Request& request) {
            if (request.method == "GET")
                return setup;
            return request.target == kRegisterPath ? registration : sync;
        };
    }

    // Lives for the whole test class, so its counts of handshakes and ended connections keep
    // growing from test to test.
    HttpsPeer m_peer;
    // Derived once in initTestCase and only read afterwards, as deriving a key is slow on purpose.
    VaultKey m_key;
};

void TstRestoreScreen::initTestCase()
{
    m_key = CryptoService::deriveKeyBlocking(SettingsTest::kPassword, *decodeBase64Strict(SettingsTest::kSalt));
    // Makes sure that the test's password, salt and hash belong together. If they did not, every
    // restore would be refused for a wrong password, and the cause would be hard to see.
    QCOMPARE(QString::fromLatin1(CryptoService::hashKeyForVerification(m_key).toBase64()), SettingsTest::kHash);
}

void TstRestoreScreen::init()
{
    m_peer.requests.clear();
    m_peer.handler = nullptr;
    m_peer.reply = {};
}

void TstRestoreScreen::showsItsFormAndGoesBack()
{
    // The adjuster directs the application's services to the local peer in place of the real
    // cloud.
    ScreenHarness h(kTimeScale, m_peer.contextAdjuster());
    QVERIFY(openRestore(h));
    QCOMPARE(h.navigator().pageCount(), 2);
    QCOMPARE(h.find<PageHeader>(QString())->titleLabel()->text(), u"Restaurar desde la Nube"_s);
    QCOMPARE(h.find<QLabel>(u"restoreExplanation"_s)->text(),
             u"Introduce tu token de API y tu contraseña maestra para sincronizar este dispositivo."_s);
    // Collected in the order in which the fields were created, so the comparison checks their
    // number and order as well as their wording.
    QStringList labels;
    for (auto* field : h.page()->findChildren<TextField*>())
        labels.append(field->label()->text());
    QCOMPARE(labels, (QStringList{u"Token de API"_s, u"Contraseña Maestra"_s}));
    QCOMPARE(h.find<QLineEdit>(u"apiTokenInput"_s)->echoMode(), QLineEdit::Normal);
    QCOMPARE(h.find<QLineEdit>(u"masterPasswordInput"_s)->echoMode(), QLineEdit::Password);
    QCOMPARE(h.find<QPushButton>(u"restoreButton"_s)->text(), u"Restaurar y Sincronizar"_s);
    auto* back = h.find<QPushButton>(u"returnButton"_s);
    QCOMPARE(back->text(), u"Volver a la pantalla anterior"_s);
    QCOMPARE(back->width(), h.find(u"restoreButton"_s)->width());

    h.click(back);
    QVERIFY(h.waitForPage(u"welcomeScreen"_s));
    QCOMPARE(h.navigator().pageCount(), 1);
    // Opening the screen and leaving it again must not contact the cloud.
    QVERIFY(m_peer.requests.isEmpty());
}

void TstRestoreScreen::emptyFieldIsRefused_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("password");
    QTest::newRow("both empty") << QString() << QString();
    QTest::newRow("no token") << QString() << SettingsTest::kPassword;
    QTest::newRow("no master password") << kToken << QString();
}

void TstRestoreScreen::emptyFieldIsRefused()
{
    QFETCH(QString, token);
    QFETCH(QString, password);
    ScreenHarness h(kTimeScale, m_peer.contextAdjuster());
    QVERIFY(openRestore(h));
    // Counted after the screen is open, so that only what the refused restore itself writes would
    // make a difference.
    const int writesBefore = h.ctx.preferences->writeCount;

    fillAndRestore(h, token, password);
    QCOMPARE(h.notices, QStringList{kFillBoth});
    QCOMPARE(h.noticeColours.first(), NoticeColour::Default);
    // Not busy: no request is on its way, so none can arrive later.
    QVERIFY(h.find(u"restoreButton"_s)->isVisible());
    QVERIFY(deliverPostedEvents());
    QVERIFY(m_peer.requests.isEmpty());
    QCOMPARE(h.ctx.preferences->writeCount, writesBefore);
    QCOMPARE(h.page()->objectName(), u"restoreScreen"_s);
}

void TstRestoreScreen::restoreOpensHomeAboveWelcome()
{
    // Encrypted with the key of the test password, so the home screen can show its name only if
    // the restore arrived at the same key.
    const QJsonObject entry = CloudTest::serverEntry(m_key, u"7d0c2f4e-5a1b-4c3d-9e8f-112233445566"_s, u"Banco"_s);
    serve(reply(200, setupInfo(SettingsTest::kSalt, SettingsTest::kHash)), reply(204, {}),
          reply(200, CloudTest::syncReply(u"2024-06-01T00:00:00.000Z"_s, {entry})));
    ScreenHarness h(kTimeScale, m_peer.contextAdjuster());
    QVERIFY(openRestore(h));

    fillAndRestore(h, kToken, SettingsTest::kPassword);
    // One busy indicator where the two buttons were; the fields stay editable.
    QVERIFY(h.find(u"busyIndicator"_s)->isVisible());
    QVERIFY(!h.find(u"restoreButton"_s)->isVisible());
    QVERIFY(!h.find(u"returnButton"_s)->isVisible());
    auto* token = h.find<QLineEdit>(u"apiTokenInput"_s);
    QVERIFY(token->isEnabled() && !token->isReadOnly());

    QVERIFY(h.waitForPage(u"homePage"_s));
    // Still two pages, because home took the place of the restore screen instead of being put on
    // top of it.
    QCOMPARE(h.navigator().pageCount(), 2);
    // The old page is deleted later by the event loop, hence the retry.
    QTRY_VERIFY(!h.window.findChild<QWidget*>(u"restoreScreen"_s));

    // Worked out again from the same device information, so it must equal both the stored
    // identifier and the one sent with the registration.
    const QString deviceId = DeviceInfoService(h.ctx->deviceInfo(), h.ctx->clock()).getDeviceIdentifier();
    QCOMPARE(pref(h, Prefs::kMasterSalt), SettingsTest::kSalt);
    QCOMPARE(pref(h, Prefs::kMasterHash), SettingsTest::kHash);
    QCOMPARE(pref(h, Prefs::kDeviceId), deviceId);
    QCOMPARE(h.ctx.preferences->getBool(QString::fromLatin1(Prefs::kIsSetupComplete)), std::optional<bool>(true));
    // Searched without the final blank, so a trimmed token stored in clear would be found too. The
    // next line shows that the stored text is the whole token, encrypted with the vault key.
    QVERIFY(!pref(h, Prefs::kApiToken).contains(u"tok-restaurado"_s));
    QCOMPARE(CryptoService().decrypt(pref(h, Prefs::kApiToken), m_key), kToken);

    // The home screen's first load finds the token and brings the vault from 1970 on.
    QTRY_COMPARE(h.shownSites(), QStringList{u"Banco"_s});
    QCOMPARE(pref(h, Prefs::kLastSyncTimestamp), u"2024-06-01T00:00:00.000Z"_s);
    // Exactly three, in a fixed order: setup-info, the registration, then the first sync by the
    // home screen.
    QCOMPARE(m_peer.requests.size(), 3);
    QCOMPARE(m_peer.requests[0].target, QByteArray("/vazuzizadaz/api/setup-info"));
    QCOMPARE(m_peer.requests[1].target, kRegisterPath);
    QCOMPARE(m_peer.requests[1].header("device-id"), deviceId.toUtf8());
    const QJsonObject syncBody = QJsonDocument::fromJson(m_peer.requests[2].body).object();
    // A new device has nothing yet, so it asks from 1970 on; the time in the server's answer then
    // becomes the stored one, as checked above.
    QCOMPARE(syncBody.value(u"last_sync_timestamp"_s).toString(), u"1970-01-01T00:00:00.000Z"_s);
    QVERIFY(h.notices.isEmpty());

    // The welcome screen is still beneath.
    h.navigator().pop();
    QVERIFY(h.waitForPage(u"welcomeScreen"_s));
    QCOMPARE(h.navigator().pageCount(), 1);
}

void TstRestoreScreen::failureShowsNoticeAndStoresNothing_data()
{
    QTest::addColumn<HttpsPeer::Reply>("setup");
    QTest::addColumn<HttpsPeer::Reply>("registration");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("notice"); // a trailing "…" stands for a transport layer's own words
    // How many requests reach the peer, which tells how far the flow got: 0 no connection, 1
    // setup-info, 2 the registration as well.
    QTest::addColumn<int>("requests");

    const HttpsPeer::Reply good = reply(200, setupInfo(SettingsTest::kSalt, SettingsTest::kHash));
    const HttpsPeer::Reply registered = reply(204, {});
    // A copy of the good answer that is never sent, so the client's own time limit has to end the
    // wait.
    HttpsPeer::Reply silent = good;
    silent.silence = HttpsPeer::Reply::Silence::Entirely;

    QTest::newRow("token refused")
        << reply(401, R"({"error":{"code":2001}})") << registered << SettingsTest::kPassword << true
        << u"Error al restaurar: El token de API es incorrecto o ha sido revocado. Por favor, configúralo de nuevo "
           "en los ajustes."_s
        << 1;
    QTest::newRow("hash missing")
        << reply(200, R"({"master_key_salt":"MDEyMzQ1Njc4OWFiY2RlZg==","verification_hash":null})") << registered
        << SettingsTest::kPassword << true
        << u"Error al restaurar: Exception: Los datos de configuración (salt/hash) recibidos de la nube son "
           "inválidos o nulos."_s
        << 1;
    // Salt and hash arrive intact, but the key derived from this password gives another hash, so
    // the flow stops after the first request.
    QTest::newRow("wrong master password, before any registration")
        << good << registered << u"incorrecto"_s << true
        << u"Error al restaurar: Exception: La contraseña maestra es incorrecta."_s << 1;
    QTest::newRow("registration refused")
        << good << reply(409, R"({"error":{"code":5002}})") << SettingsTest::kPassword << true
        << u"Error al restaurar: Este dispositivo ya está vinculado a otra cuenta y no puede ser registrado."_s << 2;
    // The notice names the unscaled limit; at a scale of 0.05 the wait itself lasts 60 × 0.05 = 3
    // s.
    QTest::newRow("server never answers")
        << silent << registered << SettingsTest::kPassword << true
        << u"Error al restaurar: Exception: El servidor no respondió en 60 segundos."_s << 1;
    // The transport's own wording differs between systems, so only the beginning of the notice is
    // fixed here.
    QTest::newRow("connection refused") << good << registered << SettingsTest::kPassword << false
                                        << u"Error al restaurar: Exception: …"_s << 0;
}

void TstRestoreScreen::failureShowsNoticeAndStoresNothing()
{
    QFETCH(HttpsPeer::Reply, setup);
    QFETCH(HttpsPeer::Reply, registration);
    QFETCH(QString, password);
    QFETCH(bool, reachable);
    QFETCH(QString, notice);
    QFETCH(int, requests);
    serve(setup, registration);
    const auto adjust = [&](AppContext::Services& services) {
        // The peer's own settings go first, since they set the address whose port is then
        // replaced.
        m_peer.contextAdjuster()(services);
        if (!reachable)
            services.apiBaseUrl.setPort(closedPort());
    };
    ScreenHarness h(kTimeScale, adjust);
    QVERIFY(openRestore(h));
    const int writesBefore = h.ctx.preferences->writeCount;
    // Starts once the screen is open, so that the first captured line belongs to the restore.
    ConsoleCapture console;

    fillAndRestore(h, kToken, password);
    // The default wait of 5 s would leave little room above the 3 s that the silent server takes.
    QTRY_COMPARE_WITH_TIMEOUT(h.notices.size(), 1, 30000);
    const QString shown = h.notices.first();
    if (notice.endsWith(u"…"_s)) {
        // Without its final "…" the notice has to be the beginning of what is shown. As the "…"
        // counts as one character, being longer than the notice means that at least two more
        // follow that beginning.
        QVERIFY2(shown.startsWith(notice.chopped(1)) && shown.size() > notice.size(), qPrintable(shown));
    } else {
        QCOMPARE(shown, notice);
    }
    QCOMPARE(h.noticeColours.first(), NoticeColour::Default);
    const QString errorText = shown.mid(QStringLiteral("Error al restaurar: ").size());
    // The console gets the same error text behind another prefix. value(0) gives an empty string
    // when nothing was printed, so the test fails here instead of stopping on a bad index.
    QCOMPARE(console.lines().value(0), u"ERROR CAPTURADO: "_s + errorText);
    QVERIFY(console.lines().value(1).startsWith(u"STACKTRACE: "_s));

    // Nothing stored; the user stays here with what was typed, the buttons back.
    QCOMPARE(h.ctx.preferences->writeCount, writesBefore);
    QCOMPARE(h.page()->objectName(), u"restoreScreen"_s);
    QCOMPARE(h.navigator().pageCount(), 2);
    QVERIFY(h.find(u"restoreButton"_s)->isVisible());
    QVERIFY(h.find(u"returnButton"_s)->isVisible());
    QCOMPARE(h.find<QLineEdit>(u"apiTokenInput"_s)->text(), kToken);
    QCOMPARE(h.find<QLineEdit>(u"masterPasswordInput"_s)->text(), password);
    QCOMPARE(m_peer.requests.size(), requests);
    // Only a refused registration got as far as registering: every other failure, the password
    // check included, comes before it.
    int registrations = 0;
    for (const HttpsPeer::Request& request : std::as_const(m_peer.requests)) {
        registrations += request.target == kRegisterPath ? 1 : 0;
        // Every request carries the token exactly as typed, the blank at its end included.
        QCOMPARE(request.header("auth-token"), kToken.toUtf8());
    }
    // Two requests mean that setup-info was followed by a registration; with none or one there
    // must not have been any.
    QCOMPARE(registrations, requests == 2 ? 1 : 0);
}

void TstRestoreScreen::leftScreenStaysSilent()
{
    // Silence from the first request on, so the restore is still waiting when the user leaves.
    HttpsPeer::Reply silent;
    silent.silence = HttpsPeer::Reply::Silence::Entirely;
    serve(silent);
    ScreenHarness h(0.005, m_peer.contextAdjuster()); // the silent request gives up after 0.3 s
    QVERIFY(openRestore(h));
    ConsoleCapture console;

    fillAndRestore(h, kToken, SettingsTest::kPassword);
    // The back button in the header still works during the wait, while the one below the form
    // gives way to the busy indicator.
    h.click(h.find(u"backButton"_s));
    QVERIFY(h.waitForPage(u"welcomeScreen"_s));
    // The request arrives, and the client gives up on it: it ends the request, and the flow with
    // it, before it drops the connection. (Connections of earlier tests on this peer count too.)
    QTRY_VERIFY_WITH_TIMEOUT(m_peer.requests.size() == 1 && m_peer.endedConnections == m_peer.handshakes.size(), 10000);
    // Gives a late notice the chance to appear before the checks that there is none.
    QVERIFY(deliverPostedEvents());
    QVERIFY(h.notices.isEmpty());
    // The failure is dropped altogether: with its screen gone it reaches neither the user nor the
    // console.
    QVERIFY(console.lines().isEmpty());
    QCOMPARE(h.navigator().pageCount(), 1);
    QCOMPARE(h.page()->objectName(), u"welcomeScreen"_s);
}

QTEST_MAIN(TstRestoreScreen)
#include "tst_restore_screen.moc"
