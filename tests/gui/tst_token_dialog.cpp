#include "settings_test_helpers.h"

#include "crypto/crypto_service.h"
#include "https_peer.h"
#include "shell/widgets/loading_button.h"
#include "shell/widgets/text_field.h"

#include <QLineEdit>
#include <QPointer>

using namespace Qt::StringLiterals;
using namespace SettingsTest;

namespace {

const QString kApiTokenKey = QString::fromLatin1(Prefs::kApiToken);

bool openTokenDialog(ScreenHarness& h)
{
    h.click(tile(h, u"apiTokenTile"_s));
    return dialogIs(h, u"apiTokenDialog"_s);
}

} // namespace

// Connecting the vault to the cloud from the settings, against a local HTTPS peer.
class TstTokenDialog : public QObject
{
    Q_OBJECT

private:
    HttpsPeer m_peer;

private Q_SLOTS:
    void init();
    void dialogShowsTheStoredToken_data();
    void dialogShowsTheStoredToken();
    void connectingStoresTheTokenEncrypted();
    void failureKeepsTheDialogOpen_data();
    void failureKeepsTheDialogOpen();
    void cancelLeavesTheTokenAlone();
    void lockWhileConnecting();
};

void TstTokenDialog::init()
{
    m_peer.requests.clear();
    m_peer.reply = {};
    m_peer.handler = {};
}

void TstTokenDialog::dialogShowsTheStoredToken_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << false << true << QString();
    QTest::newRow("stored") << true << true << u"tok-guardado"_s;
    QTest::newRow("no longer decrypts") << true << false << CryptoService::kDecryptionFailure;
}

void TstTokenDialog::dialogShowsTheStoredToken()
{
    QFETCH(bool, stored);
    QFETCH(bool, readable);
    QFETCH(QString, shown);
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    if (stored)
        h.ctx.preferences->setString(
            kApiTokenKey, CryptoService().encrypt(u"tok-guardado"_s, readable ? key : ScreenHarness::randomKey()));
    QVERIFY(openSettings(h, key, false));

    QVERIFY(openTokenDialog(h));
    QCOMPARE(dialogTitle(h), u"Configurar Token de API"_s);
    auto* field = h.find<QLineEdit>(u"apiTokenInput"_s);
    QCOMPARE(h.dialog()->findChild<TextField*>()->label()->text(), u"Token"_s);
    QCOMPARE(field->placeholderText(), u"Pega tu token aquí"_s);
    QCOMPARE(field->text(), shown);
    QCOMPARE(h.find<QPushButton>(u"cancelButton"_s)->text(), u"Cancelar"_s);
    QCOMPARE(h.find<QPushButton>(u"connectButton"_s)->text(), u"Conectar y Guardar"_s);
}

void TstTokenDialog::connectingStoresTheTokenEncrypted()
{
    m_peer.reply.status = 200;
    ScreenHarness h(1.0, m_peer.contextAdjuster());
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    QVERIFY(openSettings(h, key, false));
    QVERIFY(openTokenDialog(h));

    const QString typed = u" tok-nuevo "_s; // sent and stored exactly as typed
    h.type(h.find(u"apiTokenInput"_s), typed);
    h.click(h.find(u"connectButton"_s));
    // For the whole connection: read-only field, no way to cancel, a busy indicator for the button.
    QVERIFY(h.find<QLineEdit>(u"apiTokenInput"_s)->isReadOnly());
    QVERIFY(!h.find(u"cancelButton"_s)->isEnabled());
    QVERIFY(h.find<LoadingButton>(u"connectButton"_s)->isBusy());

    QVERIFY(noDialog(h));
    QTRY_COMPARE(h.notices, QStringList{u"¡Conectado a la nube con éxito!"_s});
    QCOMPARE(h.noticeColours.last(), NoticeColour::Success);
    QCOMPARE(m_peer.requests.size(), 1);
    QCOMPARE(m_peer.requests.first().target, QByteArray("/vazuzizadaz/api/device/register"));
    // (HTTP drops blanks around a header value on the way; the stored token keeps them.)
    QCOMPARE(m_peer.requests.first().header("auth-token").trimmed(), QByteArray("tok-nuevo"));
    const QString stored = h.ctx.preferences->getString(kApiTokenKey).value_or(QString());
    QVERIFY(!stored.contains(u"tok-nuevo"_s));
    QCOMPARE(CryptoService().decrypt(stored, key), typed);
    QCOMPARE(tile(h, u"apiTokenTile"_s)->subtitle(), u"Token guardado"_s);

    // Opened again, the dialog shows the token now in use.
    QVERIFY(openTokenDialog(h));
    QCOMPARE(h.find<QLineEdit>(u"apiTokenInput"_s)->text(), typed);
}

void TstTokenDialog::failureKeepsTheDialogOpen_data()
{
    QTest::addColumn<bool>("configured");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("notice");
    QTest::newRow("vault data missing")
        << false << 200 << QByteArray("{}")
        << u"Error al conectar: Exception: Faltan datos de configuración local. Por favor, reinicia la app."_s;
    QTest::newRow("token refused")
        << true << 401 << QByteArray(R"({"error":{"code":2001}})")
        << u"Error al conectar: El token de API es incorrecto o ha sido revocado. Por favor, configúralo de nuevo "
           "en los ajustes."_s;
    QTest::newRow("wipe code is only an error here")
        << true << 403 << QByteArray("Device has been revoked") << u"Error al conectar: REMOTE_WIPE_REQUESTED"_s;
}

void TstTokenDialog::failureKeepsTheDialogOpen()
{
    QFETCH(bool, configured);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, notice);
    m_peer.reply.status = status;
    m_peer.reply.body = body;
    ScreenHarness h(1.0, m_peer.contextAdjuster());
    storeVault(h);
    if (!configured)
        h.ctx.preferences->remove(QString::fromLatin1(Prefs::kDeviceId));
    const VaultKey key = ScreenHarness::randomKey();
    const QString previous = CryptoService().encrypt(u"tok-anterior"_s, key);
    h.ctx.preferences->setString(kApiTokenKey, previous);
    QVERIFY(openSettings(h, key, false));
    QVERIFY(openTokenDialog(h));

    h.replaceText(h.find(u"apiTokenInput"_s), u"tok-malo"_s);
    h.click(h.find(u"connectButton"_s));
    QTRY_COMPARE(h.notices, QStringList{notice});
    QCOMPARE(h.noticeColours.last(), NoticeColour::Failure);
    // Still open with the typed token, usable again for a corrected one.
    QVERIFY(dialogIs(h, u"apiTokenDialog"_s));
    auto* field = h.find<QLineEdit>(u"apiTokenInput"_s);
    QCOMPARE(field->text(), u"tok-malo"_s);
    QTRY_VERIFY(!field->isReadOnly());
    QVERIFY(h.find(u"cancelButton"_s)->isEnabled());
    QVERIFY(!h.find<LoadingButton>(u"connectButton"_s)->isBusy());
    QCOMPARE(h.ctx.preferences->getString(kApiTokenKey), std::optional<QString>(previous));
    QCOMPARE(m_peer.requests.size(), configured ? 1 : 0);
}

void TstTokenDialog::cancelLeavesTheTokenAlone()
{
    ScreenHarness h(1.0, m_peer.contextAdjuster());
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    const QString previous = CryptoService().encrypt(u"tok-anterior"_s, key);
    h.ctx.preferences->setString(kApiTokenKey, previous);
    QVERIFY(openSettings(h, key, false));
    QVERIFY(openTokenDialog(h));

    h.replaceText(h.find(u"apiTokenInput"_s), u"otro"_s);
    h.click(h.find(u"cancelButton"_s));
    QVERIFY(noDialog(h));
    QVERIFY(deliverPostedEvents());
    QCOMPARE(h.ctx.preferences->getString(kApiTokenKey), std::optional<QString>(previous));
    QVERIFY(h.notices.isEmpty());
    // No connection is on its way (the dialog would open busy with it), so none can arrive later.
    QVERIFY(m_peer.requests.isEmpty());
    QVERIFY(openTokenDialog(h));
    QVERIFY(!h.find<LoadingButton>(u"connectButton"_s)->isBusy());
}

// The vault locks while the token's registration is on its way: the login page stands alone, and
// the registration that the cloud accepted ends with the token stored whole, under the vault key.
void TstTokenDialog::lockWhileConnecting()
{
    ScreenHarness h(1.0, m_peer.contextAdjuster());
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    QPointer<SettingsScreen> screen = openSettings(h, key, false);
    QVERIFY(screen);
    QVERIFY(openTokenDialog(h));

    h.type(h.find(u"apiTokenInput"_s), u"tok-nuevo"_s);
    h.click(h.find(u"connectButton"_s));
    h.lock(); // the request needs the event loop: it is still on its way
    QVERIFY(screen.isNull());

    // The token is stored in the same step that hands the answer back to the screen's flow.
    QTRY_VERIFY(h.ctx.preferences->contains(kApiTokenKey));
    QCOMPARE(CryptoService().decrypt(h.ctx.preferences->getString(kApiTokenKey).value_or(QString()), key),
             u"tok-nuevo"_s);
    QVERIFY(deliverPostedEvents());
    QCOMPARE(m_peer.requests.size(), 1);
    QCOMPARE(h.navigator().pageCount(), 1);
    QCOMPARE(h.navigator().dialogCount(), 0);
    QCOMPARE(h.page()->objectName(), u"loginScreen"_s);
    QVERIFY(h.notices.isEmpty());
}

QTEST_MAIN(TstTokenDialog)
#include "tst_token_dialog.moc"
