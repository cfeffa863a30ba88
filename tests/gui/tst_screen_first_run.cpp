/*
 * Walks through the pages a user meets before a vault exists, driving them by widget name and
 * judging them by what is visible, by the navigator's page count and by what reached the
 * preferences. Each test builds its own ScreenHarness and shows the welcome page in it, so no
 * window or store passes from one test to the next. Page changes and dialogs arrive through the
 * event loop, so a test must wait for the new page before it looks up that page's widgets.
 */
#include "screen_harness.h"

#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "screens/strength_meter.h"
#include "screens/welcome_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace Qt::StringLiterals;

// The first-run path: welcome, setup, and the home screen with a new vault.
class TstScreenFirstRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void welcomeLeadsToSetupWithoutWayBack();
    void setupCreatesVaultAndOpensHome();
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once per row, so
    // the two names must change together.
    void setupRefusesMismatch_data();
    void setupRefusesMismatch();
    void restoreOpensOnTopAndBackReturns();
    void strengthShownAndWeakPasswordConfirmed_data();
    void strengthShownAndWeakPasswordConfirmed();

private:
    static void showWelcome(ScreenHarness& h) { h.window.showFirstPage(new WelcomeScreen(h.ui())); }
};

void TstScreenFirstRun::welcomeLeadsToSetupWithoutWayBack()
{
    ScreenHarness h;
    showWelcome(h);
    QCOMPARE(h.find<QLabel>(u"welcomeHeading"_s)->text(), u"Bienvenido a tu Gestor de Contraseñas"_s);
    QCOMPARE(h.find<QPushButton>(u"createVaultButton"_s)->text(), u"Crear Nueva Bóveda Local"_s);
    QCOMPARE(h.find<QPushButton>(u"restoreVaultButton"_s)->text(), u"Restaurar desde la Nube"_s);

    h.click(h.find(u"createVaultButton"_s));
    QVERIFY(h.waitForPage(u"setupScreen"_s));
    // Setup has taken the place of the welcome page instead of lying on top of it; the restore
    // page below gives a count of 2.
    QCOMPARE(h.navigator().pageCount(), 1);
    QVERIFY(!h.find(u"backButton"_s));
}

void TstScreenFirstRun::setupCreatesVaultAndOpensHome()
{
    ScreenHarness h;
    showWelcome(h);
    h.click(h.find(u"createVaultButton"_s));
    QVERIFY(h.waitForPage(u"setupScreen"_s));

    // One character, outside ASCII: no minimum length, and easy to look for in what is stored.
    const QString password = u"ñ"_s;
    h.type(h.find(u"masterPasswordInput"_s), password);
    h.type(h.find(u"confirmPasswordInput"_s), password);
    // Enter starts nothing; only the button does.
    QTest::keyClick(h.find(u"confirmPasswordInput"_s), Qt::Key_Return);
    QVERIFY(h.ctx.preferences->getString(QString::fromLatin1(Prefs::kMasterSalt)) == std::nullopt);

    // Any non-empty password is accepted, a weak one once the user confirms it.
    h.click(h.find(u"saveButton"_s));
    // The null check comes first because the condition is polled while no dialog is open yet.
    QTRY_VERIFY(h.dialog() && h.dialog()->objectName() == u"weakPasswordDialog"_s);
    h.click(h.find(u"confirmButton"_s));
    QTRY_VERIFY(h.navigator().dialogCount() == 0);
    // While the key is derived the indicator stands in for the save button. Both must be checked
    // before the wait for the home page, which ends this state.
    QTRY_VERIFY(h.find(u"busyIndicator"_s)->isVisible());
    QVERIFY(!h.find(u"saveButton"_s)->isVisible());
    QVERIFY(h.waitForPage(u"homePage"_s));
    QCOMPARE(h.navigator().pageCount(), 1);
    QVERIFY(h.notices.isEmpty());

    const auto& prefs = *h.ctx.preferences;
    // value_or turns a missing value into an empty string, so it fails the size checks below
    // instead of reading an empty optional.
    const QString salt = prefs.getString(QString::fromLatin1(Prefs::kMasterSalt)).value_or(QString());
    const QString hash = prefs.getString(QString::fromLatin1(Prefs::kMasterHash)).value_or(QString());
    // Base64 writes 4 characters for each started group of 3 bytes: 16 bytes make 6 groups and 24
    // characters, the 32 bytes of a SHA-256 make 11 groups and 44.
    QCOMPARE(salt.size(), 24);
    QCOMPARE(hash.size(), 44);
    QCOMPARE(prefs.getBool(QString::fromLatin1(Prefs::kIsSetupComplete)), std::optional<bool>(true));
    QCOMPARE(prefs.getString(QString::fromLatin1(Prefs::kDeviceId)).value_or(QString()).size(), 44);

    // The stored hash is the SHA-256 of the Argon2id key for that password and salt.
    const VaultKey key = CryptoService::deriveKeyBlocking(password, *decodeBase64Strict(salt));
    QCOMPARE(QString::fromLatin1(CryptoService::hashKeyForVerification(key).toBase64()), hash);

    // Base64 text is pure ASCII, so an ñ in the salt or the hash could only come from the password
    // itself.
    for (const char* name : {Prefs::kMasterSalt, Prefs::kMasterHash, Prefs::kDeviceId})
        QVERIFY(!prefs.getString(QString::fromLatin1(name)).value_or(QString()).contains(password));
    // Setup alone must not put the password in the secure store, where the biometric unlock would
    // look for it.
    QCOMPARE(h.ctx.secureStore->values.size(), 0);
}

// Each row breaks one rule. Two empty fields are equal, so equality alone would let them pass; the
// space and case rows would pass if the texts were trimmed or case-folded before the comparison.
void TstScreenFirstRun::setupRefusesMismatch_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirmation");
    QTest::newRow("both empty") << QString() << QString();
    QTest::newRow("trailing space") << u"secreto"_s << u"secreto "_s;
    QTest::newRow("case differs") << u"Secreto"_s << u"secreto"_s;
    QTest::newRow("confirmation only") << QString() << u"secreto"_s;
}

void TstScreenFirstRun::setupRefusesMismatch()
{
    QFETCH(QString, password);
    QFETCH(QString, confirmation);
    ScreenHarness h;
    showWelcome(h);
    h.click(h.find(u"createVaultButton"_s));
    QVERIFY(h.waitForPage(u"setupScreen"_s));
    // Taken once the setup page is up, so writes made on the way here do not count. A counter
    // catches a write to any key, not just the ones a test thinks of.
    const int writesBefore = h.ctx.preferences->writeCount;

    h.type(h.find(u"masterPasswordInput"_s), password);
    h.type(h.find(u"confirmPasswordInput"_s), confirmation);
    h.click(h.find(u"saveButton"_s));

    // Comparing the whole list also shows that the notice came exactly once.
    QCOMPARE(h.notices, QStringList{u"Las contraseñas no coinciden o están vacías."_s});
    QVERIFY(h.find(u"saveButton"_s)->isVisible());
    QCOMPARE(h.page()->objectName(), u"setupScreen"_s);
    QCOMPARE(h.ctx.preferences->writeCount, writesBefore);
    // The fields keep what was typed, for another try.
    QCOMPARE(h.find<QLineEdit>(u"confirmPasswordInput"_s)->text(), confirmation);
}

void TstScreenFirstRun::restoreOpensOnTopAndBackReturns()
{
    ScreenHarness h;
    showWelcome(h);
    h.click(h.find(u"restoreVaultButton"_s));
    QTRY_COMPARE(h.navigator().pageCount(), 2);
    h.click(h.find(u"backButton"_s));
    QVERIFY(h.waitForPage(u"welcomeScreen"_s));
    QCOMPARE(h.navigator().pageCount(), 1);
}

// Both weak ratings ask for confirmation and "Buena" does not. The confirm column means something
// only in rows where asked is true.
void TstScreenFirstRun::strengthShownAndWeakPasswordConfirmed_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("rating");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("confirm");
    QTest::newRow("weak, declined") << u"secreto"_s << u"Muy Débil"_s << true << false;
    QTest::newRow("weak, confirmed") << u"secreto12"_s << u"Débil"_s << true << true;
    QTest::newRow("good, not asked") << u"Secreto12345"_s << u"Buena"_s << false << false;
}

void TstScreenFirstRun::strengthShownAndWeakPasswordConfirmed()
{
    QFETCH(QString, password);
    QFETCH(QString, rating);
    QFETCH(bool, asked);
    QFETCH(bool, confirm);
    ScreenHarness h;
    showWelcome(h);
    h.click(h.find(u"createVaultButton"_s));
    QVERIFY(h.waitForPage(u"setupScreen"_s));
    QVERIFY(!h.find(u"strengthMeter"_s)->isVisible());

    h.type(h.find(u"masterPasswordInput"_s), password);
    // There is no wait here: the meter has to be up to date as soon as the typing is done.
    QVERIFY(h.find(u"strengthMeter"_s)->isVisible());
    QCOMPARE(h.find<StrengthMeter>(u"strengthMeter"_s)->analysis().label, rating);
    h.type(h.find(u"confirmPasswordInput"_s), password);
    h.click(h.find(u"saveButton"_s));

    if (asked) {
        QTRY_VERIFY(h.dialog() && h.dialog()->objectName() == u"weakPasswordDialog"_s);
        QCOMPARE(h.find<QLabel>(u"confirmMessage"_s)->text(),
                 u"Tu contraseña maestra es débil. ¿Usarla de todos modos?"_s);
        h.click(h.find(confirm ? u"confirmButton"_s : u"cancelButton"_s));
        QTRY_VERIFY(h.navigator().dialogCount() == 0);
    }
    // Only the declined row stays on the setup page; the confirmed weak password and the good one
    // both end at the home page.
    if (asked && !confirm) {
        // Without this the checks below could pass simply because the setup had not reacted yet.
        QVERIFY(deliverPostedEvents()); // the setup's waiter has its answer
        QCOMPARE(h.page()->objectName(), u"setupScreen"_s);
        QVERIFY(h.find(u"saveButton"_s)->isVisible());
        // The salt is written by a completed setup, so its absence shows that declining stored no
        // vault configuration.
        QVERIFY(!h.ctx.preferences->getString(QString::fromLatin1(Prefs::kMasterSalt)));
        QCOMPARE(h.find<QLineEdit>(u"masterPasswordInput"_s)->text(), password);
    } else {
        QVERIFY(!h.dialog());
        QVERIFY(h.waitForPage(u"homePage"_s));
        QCOMPARE(h.ctx.preferences->getBool(QString::fromLatin1(Prefs::kIsSetupComplete)), std::optional<bool>(true));
    }
}

// The Q_OBJECT class is defined in a source file, so its moc output has to be included after the
// definition, or the class's meta-object would be undefined at link time.
QTEST_MAIN(TstScreenFirstRun)
#include "tst_screen_first_run.moc"
