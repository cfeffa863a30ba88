// Changing the master password from the settings: refusals leave everything as it was; a change
// re-encrypts the vault, opens it again under the new key, and carries biometric unlock over.
#include "settings_test_helpers.h"

#include "crypto/crypto_service.h"
#include "crypto/master_password_check.h"
#include "platform/secure_store.h"
#include "store/database_helper.h"

#include <QLineEdit>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace SettingsTest;

namespace {

// Serves as the new password and, with one x appended, as a confirmation that differs from it only
// in the last character.
const QString kNewPassword = u"Otra frase de paso, larga y nueva 2026!"_s;

// Derives the key from the starting password and salt on the first call and hands out copies of it
// afterwards, so the blocking derivation runs once for all data rows. The settings must be opened
// with the same key that encrypted the entries.
VaultKey oldKey()
{
    static const VaultKey key = CryptoService::deriveKeyBlocking(kPassword, QByteArray::fromBase64(kSalt.toLatin1()));
    return key;
}

} // namespace

class TstChangeMasterPassword : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refusedLeavesEverything_data();
    void refusedLeavesEverything();
    void changeReencryptsAndReopens_data();
    void changeReencryptsAndReopens();

private:
    // The change page over the settings over the home page.
    static bool openChangePage(ScreenHarness& h)
    {
        // A failure on the way comes back as false, so the caller's QVERIFY stops the test before
        // it types into a page that is not there.
        if (!openSettings(h, oldKey()))
            return false;
        h.click(tile(h, u"changeMasterPasswordTile"_s));
        return h.waitForPage(u"changeMasterPasswordScreen"_s, 10000);
    }
    static void fill(ScreenHarness& h, const QString& current, const QString& password, const QString& confirmation)
    {
        h.type(h.find(u"currentPasswordInput"_s), current);
        h.type(h.find(u"newPasswordInput"_s), password);
        h.type(h.find(u"confirmPasswordInput"_s), confirmation);
    }
};

void TstChangeMasterPassword::refusedLeavesEverything_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<QString>("notice");
    const QString mismatch = u"Las contraseñas no coinciden o están vacías."_s;
    // The new password and its confirmation match here, so only the missing current password can
    // cause the refusal, and it has a notice of its own.
    QTest::newRow("no current password") << QString() << kNewPassword << kNewPassword
                                         << u"Introduce tu contraseña maestra actual."_s;
    QTest::newRow("confirmation differs") << kPassword << kNewPassword << kNewPassword + u"x"_s << mismatch;
    // Both fields are empty and therefore equal: comparing them alone would let this through, so
    // emptiness has to be refused separately, with the same notice as a mismatch.
    QTest::newRow("no new password") << kPassword << QString() << QString() << mismatch;
    QTest::newRow("wrong current password")
        << u"incorrecto"_s << kNewPassword << kNewPassword << u"Contraseña maestra incorrecta."_s;
}

void TstChangeMasterPassword::refusedLeavesEverything()
{
    QFETCH(QString, current);
    QFETCH(QString, password);
    QFETCH(QString, confirmation);
    QFETCH(QString, notice);
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openChangePage(h));
    fill(h, current, password, confirmation);
    h.click(h.find(u"changePasswordButton"_s));
    // Polls with the event loop running and returns as soon as the notice appears; the 30 s are
    // only an upper limit for the row whose current password has to be checked.
    QVERIFY(QTest::qWaitFor([&] { return h.notices.contains(notice); }, 30000));
    QCOMPARE(h.page()->objectName(), u"changeMasterPasswordScreen"_s);
    // After a refusal the user stays on the page and can try again at once.
    QVERIFY(h.find(u"changePasswordButton"_s)->isEnabled());
    // Salt and hash must both survive: the key comes from password and salt together, so a
    // replaced salt would shut out the old password even with the entries untouched.
    QCOMPARE(h.ctx.preferences->getString(QString::fromLatin1(Prefs::kMasterSalt)), kSalt);
    QCOMPARE(h.ctx.preferences->getString(QString::fromLatin1(Prefs::kMasterHash)), kHash);
}

void TstChangeMasterPassword::changeReencryptsAndReopens_data()
{
    QTest::addColumn<bool>("biometricOn");
    QTest::addColumn<bool>("authenticatorPasses");
    QTest::addColumn<QString>("storedAfter"); // null: switched off
    // The null string matters: the test reads isNull() as "biometric unlock ends up off", for the
    // preference as well as for the stored password.
    QTest::newRow("biometric unlock off") << false << false << QString();
    QTest::newRow("biometric unlock on, check passes") << true << true << kNewPassword;
    // The password change itself still succeeds when the biometric check is refused; only the
    // biometric unlock is lost.
    QTest::newRow("biometric unlock on, check refused") << true << false << QString();
}

void TstChangeMasterPassword::changeReencryptsAndReopens()
{
    QFETCH(bool, biometricOn);
    QFETCH(bool, authenticatorPasses);
    QFETCH(QString, storedAfter);
    ScreenHarness h;
    storeVault(h);
    const QString secretKey = QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric);
    // Biometric unlock that is on consists of two parts, the flag in the preferences and the
    // password in the secure store, so both are set up before the page opens.
    if (biometricOn) {
        h.ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsBiometricEnabled), true);
        h.ctx.secureStore->values.insert(secretKey, kPassword);
    }
    h.ctx.authenticator->supported = true;
    h.ctx.authenticator->verifies = authenticatorPasses;
    DatabaseHelper& db = h.ctx->database();
    // The category and the entry are written under the old key before the change, so they can only
    // read correctly later if they were re-encrypted. The accented letters and the emoji, which
    // takes two UTF-16 units, show that the text survives the round trip.
    const qint64 category = ::waitFor(db.addCategory(u"Trabajo"_s, oldKey()));
    ::waitFor(db.addPassword({{u"site"_s, u"correo"_s},
                              {u"username"_s, u"ana"_s},
                              {u"password"_s, u"ñandú 🔑"_s},
                              {u"category_id"_s, category}},
                             oldKey()));
    QVERIFY(openChangePage(h));
    fill(h, kPassword, kNewPassword, kNewPassword);
    h.click(h.find(u"changePasswordButton"_s));
    // This covers the whole change, from checking the old password to re-encrypting the vault,
    // hence the longer limit.
    QVERIFY(QTest::qWaitFor([&] { return h.notices.contains(u"Contraseña maestra cambiada."_s); }, 60000));
    QVERIFY(h.waitForPage(u"homePage"_s, 10000));
    // A single page means that the settings and change pages, opened under the old key, no longer
    // lie beneath the home page.
    QCOMPARE(h.navigator().pageCount(), 1);

    // Only the new password opens the vault now, and every field reads under its key.
    const MasterPasswordCheck withNew = ::waitFor(checkMasterPassword(*h.ctx.preferences, kNewPassword));
    // This key is derived afresh from what the preferences now hold, so the decryptions below also
    // prove that the stored salt belongs to the re-encrypted data.
    QVERIFY(withNew.isCorrect());
    QVERIFY(!::waitFor(checkMasterPassword(*h.ctx.preferences, kPassword)).isCorrect());
    const RecordList entries = ::waitFor(db.getAllPasswords());
    QCOMPARE(entries.size(), 1);
    QCOMPARE(CryptoService().decrypt(entries.first().value(u"password"_s).toString(), withNew.key), u"ñandú 🔑"_s);
    QCOMPARE(CryptoService().decrypt(::waitFor(db.getAllCategories()).first().value(u"name"_s).toString(), withNew.key),
             u"Trabajo"_s);
    // The vault file's record and the preferences agree.
    const std::optional<KeyRecord> record = ::waitFor(db.readKeyRecord());
    // Checked first because the lines below dereference the optional.
    QVERIFY(record);
    // Wrapping the record's value in an optional makes a missing preference fail the comparison
    // instead of passing for an empty string.
    QCOMPARE(std::optional<QString>(record->salt),
             h.ctx.preferences->getString(QString::fromLatin1(Prefs::kMasterSalt)));
    QCOMPARE(std::optional<QString>(record->hash),
             h.ctx.preferences->getString(QString::fromLatin1(Prefs::kMasterHash)));

    // The old password never stays stored.
    QVERIFY(QTest::qWaitFor([&] { return h.ctx.secureStore->values.value(secretKey) != kPassword; }, 10000));
    // The wait above is needed because the secure store may be updated after the notice. With
    // biometric unlock off from the start it ends at once, as a missing key reads as a null
    // string.
    QCOMPARE(h.ctx.secureStore->values.value(secretKey, QString()), storedAfter.isNull() ? QString() : storedAfter);
    // A preference that was never set counts as off.
    QCOMPARE(h.ctx.preferences->getBool(QString::fromLatin1(Prefs::kIsBiometricEnabled)).value_or(false),
             !storedAfter.isNull());
}

QTEST_MAIN(TstChangeMasterPassword)
#include "tst_change_master_password.moc"
