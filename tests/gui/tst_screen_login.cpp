/*
 * Checks the login page against a vault configuration written beforehand: which passwords open the
 * home page, which notice each refusal gives, and what the biometric path does without typing. A
 * test first stores the vault, then sets preferences and fakes, and only then shows the page,
 * because the page may start a biometric attempt as soon as it is shown. The key derivation runs
 * while the event loop goes on, so outcomes are awaited through a page change or the harness's
 * list of notices. Salt and hash can come from the preferences or from a key record in the vault's
 * database, and the record takes precedence.
 */
#include "settings_test_helpers.h"

#include "crypto/crypto_service.h"
#include "screens/login_screen.h"
#include "shell/auto_lock_service.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace SettingsTest;

namespace {

// Compared as a one-element list in the tests, so a second notice for the same attempt fails them
// as well.
const QString kWrong = u"Contraseña maestra incorrecta."_s;

// Builds a damaged variant of kHash: decodes it, keeps the first bytes, may flip the lowest bit of
// the last one (0x40 would become 0x41) and encodes it again. With flipLast at least one byte must
// be kept, since the last one is indexed.
QString alteredHash(qsizetype keep, bool flipLast)
{
    QByteArray bytes = QByteArray::fromBase64(kHash.toLatin1()).left(keep);
    if (flipLast)
        bytes[bytes.size() - 1] = char(bytes.back() ^ 0x01);
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

// Unlocking: the right password opens the home screen, anything else is refused with its notice.
class TstScreenLogin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rightPasswordOpensHomeAndRearmsLock();
    void refused_data();
    void refused();
    void unlockListsWhatTheVaultHoldsNow();
    void missingConfiguration_data();
    void missingConfiguration();
    void emptyInputDoesNothing();
    void vaultFileKeyRecordWins_data();
    void vaultFileKeyRecordWins();
    void biometricUnlockUsesStoredPassword();
    void biometricCancelledOrOffStaysQuiet_data();
    void biometricCancelledOrOffStaysQuiet();

private:
    // Call it after the vault, the preferences and the fakes are prepared; what is set later may
    // miss the attempt made on showing.
    static void showLogin(ScreenHarness& h) { h.window.showFirstPage(new LoginScreen(h.ui())); }
};

void TstScreenLogin::rightPasswordOpensHomeAndRearmsLock()
{
    // Clicks on the login screen arm the lock too; it must not expire during the derivation.
    ScreenHarness h(0.1);
    storeVault(h);
    h.ctx.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 5);
    // Armed on purpose, so that the check after showLogin sees the page stop a running timer and
    // not one that was never started.
    h.window.autoLock().resetTimer();
    QVERIFY(h.window.autoLock().isTimerPending());

    showLogin(h);
    // Nobody works in a locked vault: the login screen stops the idle lock.
    QVERIFY(!h.window.autoLock().isTimerPending());

    h.type(h.find(u"masterPasswordInput"_s), kPassword);
    QTest::keyClick(h.find(u"masterPasswordInput"_s), Qt::Key_Return);
    // Checked without a wait: the page must show that it is busy before the derivation has
    // finished.
    QVERIFY(h.find(u"busyIndicator"_s)->isVisible());
    QVERIFY(h.waitForPage(u"homePage"_s));
    QCOMPARE(h.navigator().pageCount(), 1);
    QVERIFY(h.notices.isEmpty());
    QVERIFY(h.window.autoLock().isTimerPending());
    // The harness was built with a time factor, so the expected interval goes through the same
    // scaling as the real one.
    QCOMPARE(h.window.autoLock().pendingInterval(), h.ctx->scaled(5min));
}

// The two altered hashes test the comparison itself. One that stopped at the shorter length would
// accept the 31-byte prefix, and one that skipped the end would miss the single changed bit in
// byte 32.
void TstScreenLogin::refused_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("storedHash");
    QTest::newRow("wrong password") << u"Correcto"_s << kHash;
    QTest::newRow("stored hash of 31 bytes") << kPassword << alteredHash(31, false);
    QTest::newRow("last byte differs") << kPassword << alteredHash(32, true);
}

void TstScreenLogin::refused()
{
    QFETCH(QString, typed);
    QFETCH(QString, storedHash);
    ScreenHarness h;
    storeVault(h, storedHash);
    showLogin(h);

    h.type(h.find(u"masterPasswordInput"_s), typed);
    h.click(h.find(u"unlockButton"_s));
    // Argon2id is slow by design, so the wait is 30 seconds where Qt's default would be 5.
    QVERIFY(QTest::qWaitFor([&] { return !h.notices.isEmpty(); }, 30000));
    QCOMPARE(h.notices, QStringList{kWrong});
    QCOMPARE(h.noticeColours.first(), NoticeColour::Default);
    QCOMPARE(h.page()->objectName(), u"loginScreen"_s);
    QCOMPARE(h.find<QLineEdit>(u"masterPasswordInput"_s)->text(), typed);
    // The button is back, so the page has left its busy state and a new attempt can be made.
    QVERIFY(h.find(u"unlockButton"_s)->isVisible());
}

void TstScreenLogin::unlockListsWhatTheVaultHoldsNow()
{
    // The vault is read while the key is derived: each attempt reads it anew, so an entry stored
    // after a refused attempt is listed by the next one, with the categories, all decrypted.
    ScreenHarness h;
    storeVault(h);
    // The same password and salt as the stored vault give the key that the login will derive, so
    // what is encrypted with it here can be decrypted after unlocking.
    const VaultKey key = CryptoService::deriveKeyBlocking(kPassword, QByteArray::fromBase64(kSalt.toLatin1()));
    const qint64 category = h.addCategory(key, u"Trabajo"_s);
    // An invalid QVariant as categoryId makes an entry without a category.
    const auto entry = [](const QString& site, const QVariant& categoryId) {
        return QVariantMap{{u"site"_s, site},       {u"username"_s, u"ana"_s}, {u"password"_s, u"clave"_s},
                           {u"notes"_s, QString()}, {u"url"_s, QString()},     {u"category_id"_s, categoryId}};
    };
    h.addEntry(key, entry(u"Correo"_s, category));
    showLogin(h);

    h.type(h.find(u"masterPasswordInput"_s), u"incorrecto"_s);
    h.click(h.find(u"unlockButton"_s));
    QVERIFY(QTest::qWaitFor([&] { return !h.notices.isEmpty(); }, 30000));
    QCOMPARE(h.notices, QStringList{kWrong});
    // The notice has ended the first attempt, so only a fresh read by the second one can find this
    // entry.
    h.addEntry(key, entry(u"Banco"_s, QVariant()));

    // A refused attempt leaves its text in the field, so the old password has to be replaced and
    // not typed after.
    h.replaceText(h.find(u"masterPasswordInput"_s), kPassword);
    h.click(h.find(u"unlockButton"_s));
    QVERIFY(h.waitForPage(u"homePage"_s));
    // The home page can be current before its list is filled, hence a second wait.
    QVERIFY(QTest::qWaitFor([&] { return !h.shownSites().isEmpty(); }, 30000));
    // The order is checked too: Banco was stored second and is listed first.
    QCOMPARE(h.shownSites(), (QStringList{u"Banco"_s, u"Correo"_s}));
    auto* chip = h.find<QAbstractButton>(u"categoryChip_"_s + QString::number(category));
    QVERIFY(chip);
    QCOMPARE(chip->text(), u"Trabajo"_s);
    // Still just the notice of the first attempt; the successful one adds none.
    QCOMPARE(h.notices, QStringList{kWrong});
}

// The expected result follows the typed password alone, whichever salt the preferences hold. In
// the same-salt rows only the hash tells the two records apart, so a check that compared salts
// would find no difference.
void TstScreenLogin::vaultFileKeyRecordWins_data()
{
    // The preferences hold the key of "anterior" (a change of the master password ended before they
    // were written); the vault file's record holds the key of kPassword.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("sameSalt");
    QTest::addColumn<bool>("opens");
    QTest::newRow("the file's password, another salt") << kPassword << false << true;
    QTest::newRow("the preferences' password, another salt") << u"anterior"_s << false << false;
    QTest::newRow("the file's password, the same salt") << kPassword << true << true;
    QTest::newRow("the preferences' password, the same salt") << u"anterior"_s << true << false;
}

void TstScreenLogin::vaultFileKeyRecordWins()
{
    QFETCH(QString, typed);
    QFETCH(bool, sameSalt);
    QFETCH(bool, opens);
    ScreenHarness h;
    const QByteArray oldSalt = sameSalt ? QByteArray::fromBase64(kSalt.toLatin1()) : CryptoService().generateSalt();
    const QString oldHash = QString::fromLatin1(
        CryptoService::hashKeyForVerification(CryptoService::deriveKeyBlocking(u"anterior"_s, oldSalt)).toBase64());
    // The hash comes before the salt. Both are strings, so swapping them would still compile.
    storeVault(h, oldHash, QString::fromLatin1(oldSalt.toBase64()));
    ::waitFor(h.ctx->database().saveKeyRecord(KeyRecord{kSalt, kHash, 2, QString()}));
    showLogin(h);

    h.type(h.find(u"masterPasswordInput"_s), typed);
    h.click(h.find(u"unlockButton"_s));
    if (opens) {
        QVERIFY(h.waitForPage(u"homePage"_s, 30000));
        QVERIFY(h.notices.isEmpty());
    } else {
        QVERIFY(QTest::qWaitFor([&] { return !h.notices.isEmpty(); }, 30000));
        QCOMPARE(h.notices, QStringList{kWrong});
        QCOMPARE(h.page()->objectName(), u"loginScreen"_s);
    }
    // Holds for both outcomes: even a refused attempt must leave the preferences with the salt and
    // hash of the vault file's record.
    QCOMPARE(h.ctx.preferences->getString(QString::fromLatin1(Prefs::kMasterSalt)), std::optional(kSalt));
    QCOMPARE(h.ctx.preferences->getString(QString::fromLatin1(Prefs::kMasterHash)), std::optional(kHash));
}

void TstScreenLogin::missingConfiguration_data()
{
    QTest::addColumn<QString>("salt");
    QTest::addColumn<QString>("hash");
    QTest::addColumn<QString>("notice");
    const QString missing = u"Error al iniciar sesión: Exception: No se encontraron datos de configuración."_s;
    // A null string stands for the value that is absent. The last row needs strict decoding,
    // because Qt's default fromBase64 skips characters outside the alphabet, such as the spaces
    // and the "!".
    QTest::newRow("no salt") << QString() << kHash << missing;
    QTest::newRow("no hash") << kSalt << QString() << missing;
    QTest::newRow("salt not base64") << u"no es base64!"_s << kHash
                                     << u"Error al iniciar sesión: Exception: Datos de configuración dañados: no son "
                                        "base64 válido."_s;
}

void TstScreenLogin::missingConfiguration()
{
    QFETCH(QString, salt);
    QFETCH(QString, hash);
    QFETCH(QString, notice);
    ScreenHarness h;
    storeVault(h, hash, salt);
    showLogin(h);

    h.type(h.find(u"masterPasswordInput"_s), kPassword);
    h.click(h.find(u"unlockButton"_s));
    QTRY_COMPARE(h.notices, QStringList{notice});
    QCOMPARE(h.noticeColours.first(), NoticeColour::Default);
    // The button may return slightly after the notice, so it is awaited separately.
    QTRY_VERIFY(h.find(u"unlockButton"_s)->isVisible());
    QCOMPARE(h.page()->objectName(), u"loginScreen"_s);
}

void TstScreenLogin::emptyInputDoesNothing()
{
    ScreenHarness h;
    storeVault(h);
    showLogin(h);
    h.click(h.find(u"unlockButton"_s));
    QTest::keyClick(h.find(u"masterPasswordInput"_s), Qt::Key_Return);
    // Gives an attempt that was wrongly started the chance to show itself before the checks that
    // nothing happened.
    QVERIFY(deliverPostedEvents());
    QVERIFY(h.notices.isEmpty());
    QVERIFY(h.find(u"unlockButton"_s)->isVisible());
    QCOMPARE(h.page()->objectName(), u"loginScreen"_s);
}

void TstScreenLogin::biometricUnlockUsesStoredPassword()
{
    ScreenHarness h;
    storeVault(h);
    // The biometric unlock needs all of this together: the flag in the preferences, the password
    // in the secure store, and an authenticator that is supported and verifies.
    h.ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsBiometricEnabled), true);
    h.ctx.secureStore->values.insert(QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric), kPassword);
    h.ctx.authenticator->supported = true;
    h.ctx.authenticator->verifies = true;

    showLogin(h);
    // The password arrives without being typed, and shows only as mask characters.
    QTRY_COMPARE(h.find<QLineEdit>(u"masterPasswordInput"_s)->text(), kPassword);
    QCOMPARE(h.find<QLineEdit>(u"masterPasswordInput"_s)->echoMode(), QLineEdit::Password);
    // Nothing was clicked: once the stored password is filled in, the unlock goes on by itself.
    QVERIFY(h.waitForPage(u"homePage"_s));
    QCOMPARE(h.ctx.authenticator->reasons, QStringList{u"Desbloquea para acceder a tus contraseñas"_s});
    QVERIFY(h.notices.isEmpty());
}

// The prompts column counts the requests per attempt. With nothing stored there is still one, so
// the user is asked before the missing password matters; with the flag off nobody is asked,
// although a password is stored.
void TstScreenLogin::biometricCancelledOrOffStaysQuiet_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("verifies");
    QTest::addColumn<bool>("storedPassword");
    QTest::addColumn<int>("prompts");
    QTest::newRow("prompt cancelled") << true << false << true << 1;
    QTest::newRow("nothing stored") << true << true << false << 1;
    QTest::newRow("not enabled") << false << true << true << 0;
}

void TstScreenLogin::biometricCancelledOrOffStaysQuiet()
{
    QFETCH(bool, enabled);
    QFETCH(bool, verifies);
    QFETCH(bool, storedPassword);
    QFETCH(int, prompts);
    ScreenHarness h;
    storeVault(h);
    h.ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsBiometricEnabled), enabled);
    if (storedPassword)
        h.ctx.secureStore->values.insert(QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric), kPassword);
    h.ctx.authenticator->supported = true;
    h.ctx.authenticator->verifies = verifies;

    showLogin(h);
    // The attempt the page starts once shown, with the fakes' immediate answers, ends in the event
    // that starts it; so does the button's.
    QVERIFY(deliverPostedEvents());
    QCOMPARE(h.ctx.authenticator->reasons.size(), prompts);
    // The fingerprint button tries again, with the same quiet outcome.
    h.click(h.find(u"biometricButton"_s));
    QVERIFY(deliverPostedEvents());
    // One attempt on showing and one from the button: 2 × 1 = 2 in the first two rows, 2 × 0 = 0
    // when the feature is off.
    QCOMPARE(h.ctx.authenticator->reasons.size(), 2 * prompts);
    QVERIFY(h.find<QLineEdit>(u"masterPasswordInput"_s)->text().isEmpty());
    QVERIFY(h.notices.isEmpty());
    QCOMPARE(h.page()->objectName(), u"loginScreen"_s);
}

// Provides main() with a QApplication, which the widgets need. The moc include has to stay below
// the class it describes.
QTEST_MAIN(TstScreenLogin)
#include "tst_screen_login.moc"
