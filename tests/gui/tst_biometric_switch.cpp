/*
 * Drives the biometric switch on the settings page through enrolment and switching off, with the
 * authenticator and the secure store replaced by doubles. Switching on goes from the system check
 * to a dialog that asks for the master password, and only a right password stores the secret and
 * sets the flag. After each path the tests compare what must agree: the switch, the secure store,
 * the preference and the notices. Doubles are set up before the settings page opens, and console
 * capture starts after it, so only the lines caused by the click are counted.
 */
#include "settings_test_helpers.h"

#include "device/biometric_service.h"
#include "shell/widgets/loading_button.h"
#include "shell/widgets/switch_toggle.h"
#include "shell/widgets/text_field.h"

#include <QLineEdit>

using namespace Qt::StringLiterals;
using namespace SettingsTest;

namespace {

// An enrolment leaves two traces, the secret in the secure store and the flag in the preferences.
// The tests check both, since one without the other would be half an enrolment.
const QString kSecretKey = QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric);
const QString kFlagKey = QString::fromLatin1(Prefs::kIsBiometricEnabled);

// The log lines are compared whole and in order. The first of them and the result line are
// prefixes, completed with "true" or "false" where they are used.
const QString kChanged = u"[SettingsScreen] Interruptor biométrico cambiado a: "_s;
const QString kAuthenticating = u"[SettingsScreen] Intentando autenticar al usuario..."_s;
const QString kResult = u"[SettingsScreen] Resultado de la autenticación: "_s;
const QString kAuthenticationFailed = u"[SettingsScreen] Autenticación fallida o el widget ya no está montado."_s;
const QString kShowingDialog = u"[SettingsScreen] Autenticación exitosa. Mostrando diálogo de contraseña maestra..."_s;
const QString kDisabling = u"[SettingsScreen] Deshabilitando biometría..."_s;
const QString kDisabled = u"[SettingsScreen] Biometría deshabilitada."_s;

// Searched for in the page and not in whatever is on top, so it is found while a dialog is open as
// well.
SwitchToggle* biometricSwitch(ScreenHarness& h)
{
    return h.page()->findChild<SwitchToggle*>(u"biometricSwitch"_s);
}

// The settings over the home page, with an authenticator that is there and answers `verifies`.
bool openWithAuthenticator(ScreenHarness& h, bool verifies, bool enabled = false)
{
    // The double is ready before the page is built, because whether the switch appears depends on
    // the authenticator.
    h.ctx.authenticator->supported = true;
    h.ctx.authenticator->verifies = verifies;
    h.ctx.preferences->setBool(kFlagKey, enabled);
    // An enabled start needs both the flag and the secret, as a completed enrolment would leave
    // them.
    if (enabled)
        h.ctx.secureStore->values.insert(kSecretKey, kPassword);
    // The vault key is random and has no link to the stored password hash; enrolment still
    // succeeds below, so it does not depend on this key.
    if (!openSettings(h, ScreenHarness::randomKey()))
        return false;
    // The switch becomes visible some time after the page opens, so clicks have to wait for it.
    return QTest::qWaitFor([&] { return biometricSwitch(h)->isVisible(); }, 10000);
}

// Switch on, pass the system check, and wait for the password dialog.
bool reachEnrolmentDialog(ScreenHarness& h)
{
    // With an authenticator that says no, the dialog does not come and this returns false.
    h.click(biometricSwitch(h));
    return dialogIs(h, u"enableBiometricDialog"_s);
}

} // namespace

// Switching biometric unlock on and off from the settings, with the system check and the secure
// store as test doubles.
class TstBiometricSwitch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cancelledSystemCheckStoresNothing();
    void enrolmentDialog();
    void enrolmentRefused_data();
    void enrolmentRefused();
    void enrolmentCancelled_data();
    void enrolmentCancelled();
    void rightPasswordSwitchesOn();
    void switchingOff();
    void switchingOffRefusedByTheStore();
};

void TstBiometricSwitch::cancelledSystemCheckStoresNothing()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openWithAuthenticator(h, false));
    ConsoleCapture console;

    h.click(biometricSwitch(h));
    // Waiting for the number of lines first lets the flow finish; the next comparison then shows
    // exactly which line differs.
    QTRY_COMPARE(console.lines().size(), 4);
    QCOMPARE(console.lines(),
             (QStringList{kChanged + u"true"_s, kAuthenticating, kResult + u"false"_s, kAuthenticationFailed}));
    QCOMPARE(h.ctx.authenticator->reasons, QStringList{BiometricService::kEnableReason});
    // The checks below are for things that must not happen, so events still in the queue are
    // delivered first.
    QVERIFY(deliverPostedEvents());
    QCOMPARE(h.navigator().dialogCount(), 0);
    QVERIFY(!biometricSwitch(h)->isChecked());
    QVERIFY(h.ctx.secureStore->values.isEmpty());
    // Holds false and not an empty optional, because openWithAuthenticator wrote the flag: a
    // cancelled check leaves it as it was.
    QCOMPARE(h.ctx.preferences->getBool(kFlagKey), std::optional<bool>(false));
    QVERIFY(h.notices.isEmpty());
}

void TstBiometricSwitch::enrolmentDialog()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openWithAuthenticator(h, true));
    ConsoleCapture console;

    QVERIFY(reachEnrolmentDialog(h));
    QCOMPARE(console.lines(),
             (QStringList{kChanged + u"true"_s, kAuthenticating, kResult + u"true"_s, kShowingDialog}));
    QVERIFY(!biometricSwitch(h)->isChecked()); // only a completed enrolment moves it
    QCOMPARE(dialogTitle(h), u"Confirma tu contraseña maestra"_s);
    auto* field = h.find<QLineEdit>(u"masterPasswordInput"_s);
    QCOMPARE(field->echoMode(), QLineEdit::Password);
    QCOMPARE(h.dialog()->findChild<TextField*>()->label()->text(), u"Contraseña Maestra"_s);
    QTRY_VERIFY(field->hasFocus());
    auto* cancel = h.find<QPushButton>(u"cancelButton"_s);
    auto* enable = h.find<QPushButton>(u"confirmButton"_s);
    QCOMPARE(cancel->text(), u"Cancelar"_s);
    QCOMPARE(enable->text(), u"Habilitar"_s);
    QVERIFY(cancel->x() < enable->x());

    // Enter only ends the input here.
    h.type(field, kPassword);
    // Return must not confirm. The right password is already typed, so a submission would show as
    // a busy button or a stored secret.
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(deliverPostedEvents());
    QVERIFY(dialogIs(h, u"enableBiometricDialog"_s));
    QVERIFY(!static_cast<LoadingButton*>(enable)->isBusy());
    QVERIFY(h.ctx.secureStore->values.isEmpty());
    QVERIFY(h.notices.isEmpty());
}

// Each row is stopped by a different check: an empty field, a missing hash even though the
// password is right, and a password that does not match.
void TstBiometricSwitch::enrolmentRefused_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QString>("notice");
    QTest::newRow("empty") << QString() << true << u"Error: Exception: La contraseña no puede estar vacía."_s;
    QTest::newRow("no vault data") << kPassword << false
                                   << u"Error: Exception: No se encontraron datos de configuración locales."_s;
    QTest::newRow("wrong password") << u"Correcto"_s << true
                                    << u"Error: Exception: La contraseña maestra es incorrecta."_s;
}

void TstBiometricSwitch::enrolmentRefused()
{
    QFETCH(QString, typed);
    QFETCH(bool, configured);
    QFETCH(QString, notice);
    ScreenHarness h;
    storeVault(h);
    // Taken away after storeVault wrote it and before the page opens, so the dialog can be reached
    // but has nothing to compare with.
    if (!configured)
        h.ctx.preferences->remove(QString::fromLatin1(Prefs::kMasterHash));
    QVERIFY(openWithAuthenticator(h, true));
    QVERIFY(reachEnrolmentDialog(h));

    h.type(h.find(u"masterPasswordInput"_s), typed);
    h.click(h.find(u"confirmButton"_s));
    // The long limit leaves room for the password check.
    QTRY_COMPARE_WITH_TIMEOUT(h.notices, QStringList{notice}, 30000);
    QCOMPARE(h.noticeColours.last(), NoticeColour::Failure);
    QVERIFY(dialogIs(h, u"enableBiometricDialog"_s));
    // The typed text stays, so it can be corrected without starting over.
    QCOMPARE(h.find<QLineEdit>(u"masterPasswordInput"_s)->text(), typed);
    // The button may stop spinning slightly after the notice appears, so this is repeated and the
    // lines after it rely on it.
    QTRY_VERIFY(!h.find<LoadingButton>(u"confirmButton"_s)->isBusy());
    QVERIFY(h.find(u"cancelButton"_s)->isEnabled());
    QVERIFY(h.ctx.secureStore->values.isEmpty());
    QCOMPARE(h.ctx.preferences->getBool(kFlagKey), std::optional<bool>(false));
    QVERIFY(!biometricSwitch(h)->isChecked());
}

void TstBiometricSwitch::enrolmentCancelled_data()
{
    QTest::addColumn<Dismissal>("how");
    QTest::newRow("Cancelar") << Dismissal::CancelButton;
    QTest::newRow("click outside") << Dismissal::OutsideClick;
}

void TstBiometricSwitch::enrolmentCancelled()
{
    QFETCH(Dismissal, how);
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openWithAuthenticator(h, true));
    QVERIFY(reachEnrolmentDialog(h));

    // The right password is typed before leaving, so the empty store below shows that typing alone
    // saves nothing.
    h.type(h.find(u"masterPasswordInput"_s), kPassword);
    dismiss(h, how);
    QVERIFY(noDialog(h));
    QVERIFY(deliverPostedEvents());
    QVERIFY(h.ctx.secureStore->values.isEmpty());
    QCOMPARE(h.ctx.preferences->getBool(kFlagKey), std::optional<bool>(false));
    QVERIFY(!biometricSwitch(h)->isChecked());
    QVERIFY(h.notices.isEmpty());
}

void TstBiometricSwitch::rightPasswordSwitchesOn()
{
    ScreenHarness h;
    // Hash and password go together: this password has blanks at its edges, so trimming it
    // anywhere would make the check fail or store a different secret.
    storeVault(h, kBlankEdgedHash);
    QVERIFY(openWithAuthenticator(h, true));
    QVERIFY(reachEnrolmentDialog(h));

    h.type(h.find(u"masterPasswordInput"_s), kBlankEdgedPassword);
    h.click(h.find(u"confirmButton"_s));
    // While the check runs, neither button can be pressed and "Habilitar" spins.
    QVERIFY(h.find<LoadingButton>(u"confirmButton"_s)->isBusy());
    QVERIFY(!h.find(u"confirmButton"_s)->isEnabled());
    QVERIFY(!h.find(u"cancelButton"_s)->isEnabled());

    QTRY_COMPARE_WITH_TIMEOUT(h.notices, QStringList{u"¡Desbloqueo biométrico activado!"_s}, 30000);
    QCOMPARE(h.noticeColours.last(), NoticeColour::Success);
    QVERIFY(noDialog(h));
    QVERIFY(biometricSwitch(h)->isChecked());
    // The secret is the password exactly as typed, blanks included.
    QCOMPARE(h.ctx.secureStore->values, (QMap<QString, QString>{{kSecretKey, kBlankEdgedPassword}}));
    QCOMPARE(h.ctx.preferences->getBool(kFlagKey), std::optional<bool>(true));
}

void TstBiometricSwitch::switchingOff()
{
    ScreenHarness h;
    storeVault(h);
    // The last argument starts the page with biometric unlock already on.
    QVERIFY(openWithAuthenticator(h, true, true));
    QVERIFY(biometricSwitch(h)->isChecked());
    ConsoleCapture console;

    h.click(biometricSwitch(h));
    // The notice comes at the end of switching off, so the log, the store and the flag can be read
    // once it is there.
    QTRY_COMPARE(h.notices, QStringList{u"Desbloqueo biométrico desactivado."_s});
    QCOMPARE(h.noticeColours.last(), NoticeColour::Default);
    QCOMPARE(console.lines(), (QStringList{kChanged + u"false"_s, kDisabling, kDisabled}));
    QVERIFY(h.ctx.authenticator->reasons.isEmpty()); // no system check to switch off
    QVERIFY(!biometricSwitch(h)->isChecked());
    QVERIFY(!h.ctx.secureStore->values.contains(kSecretKey));
    QVERIFY(h.ctx.preferences->contains(kFlagKey)); // written as false, not removed
    QCOMPARE(h.ctx.preferences->getBool(kFlagKey), std::optional<bool>(false));
}

void TstBiometricSwitch::switchingOffRefusedByTheStore()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openWithAuthenticator(h, true, true));
    // Set only after the page has opened with the switch on, so the removal asked for by the click
    // is the one that fails.
    h.ctx.secureStore->failRemovals = true;
    ConsoleCapture console;

    h.click(biometricSwitch(h));
    // Two lines and not three: the one that reports biometrics as disabled must be missing after a
    // refused removal.
    QTRY_COMPARE(console.lines().size(), 2);
    QVERIFY(deliverPostedEvents());
    QCOMPARE(console.lines(), (QStringList{kChanged + u"false"_s, kDisabling}));
    // Switch, secret and flag all stay on together. Clearing the flag before the removal succeeded
    // would leave a secret behind with the switch off.
    QVERIFY(biometricSwitch(h)->isChecked());
    QVERIFY(h.notices.isEmpty());
    QCOMPARE(h.ctx.secureStore->values.value(kSecretKey), kPassword);
    QCOMPARE(h.ctx.preferences->getBool(kFlagKey), std::optional<bool>(true));
}

QTEST_MAIN(TstBiometricSwitch)
#include "tst_biometric_switch.moc"
