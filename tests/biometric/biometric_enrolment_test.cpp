// Switching biometric unlock on with the master password (the check the settings dialog runs), the
// shared master password check under it, and the constant-time comparison of digests it relies on.

#include "crypto/crypto_service.h"
#include "crypto/master_password_check.h"
#include "device/biometric_enrolment.h"
#include "platform/pref_keys.h"
#include "protocol/errors.h"
#include "test_context.h"

#include <QTest>

namespace {

// These keys come from the program's own constants, so the test looks at the entries the program
// reads and writes. The secret key belongs to the secure store, the other three to the
// preferences.
const QString kSecretKey = QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric);
const QString kFlagKey = QString::fromLatin1(Prefs::kIsBiometricEnabled);
const QString kSaltKey = QString::fromLatin1(Prefs::kMasterSalt);
const QString kHashKey = QString::fromLatin1(Prefs::kMasterHash);

// Blanks at both ends: the secret must be the text exactly as typed.
const QString kMasterPassword = QStringLiteral("  Clave maestra ñ  ");

} // namespace

// The vault key is derived once in initTestCase. The cases that switch biometrics on then each
// build a fresh TestContext, put the matching salt and hash into it with storeVault, and look at
// what the call left behind in the two stores. A refusal is an AppError, and the refusal cases end
// with verifyNothingStored, because a half-finished switch-on counts as a failure even when the
// message is right.
class BiometricEnrolmentTest : public QObject
{
    Q_OBJECT

private:
    // Raw bytes, filled by initTestCase and only read afterwards; they become base64 where a case
    // puts them into preferences.
    QByteArray m_salt;
    QByteArray m_hash;
    QByteArray m_keyBytes;

    // Writes a complete configuration. Cases that need an incomplete or damaged one change it
    // after this call.
    void storeVault(TestContext& context)
    {
        context.preferences->setString(kSaltKey, QString::fromLatin1(m_salt.toBase64()));
        context.preferences->setString(kHashKey, QString::fromLatin1(m_hash.toBase64()));
    }

    // Asks whether the flag exists, not what it holds, so a stored false fails too. A failing
    // QVERIFY returns only from this helper and not from the calling test, which is why it stands
    // last in its callers.
    static void verifyNothingStored(TestContext& context)
    {
        QVERIFY(context.secureStore->values.isEmpty());
        QVERIFY(!context.preferences->contains(kFlagKey));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // 32 hex digits give a salt of 16 bytes.
        m_salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        const VaultKey key = CryptoService::deriveKeyBlocking(kMasterPassword, m_salt);
        // Copies the bytes out, because the key itself is gone when this function returns.
        // checkGivesTheVaultKey compares against them.
        m_keyBytes = QByteArray(reinterpret_cast<const char*>(key.data()), VaultKey::kSize);
        m_hash = CryptoService::hashKeyForVerification(key);
    }

    void rightPasswordIsStoredExactlyAndSwitchesOn()
    {
        TestContext context;
        storeVault(context);
        // Created before the call, so that what the call prints falls within the capture.
        ConsoleCapture console;

        ::waitFor(enableBiometricsWithMasterPassword(context.context(), kMasterPassword));

        // Comparing the whole map catches a trimmed text and also a second entry under some other
        // key.
        QCOMPARE(context.secureStore->values, (QMap<QString, QString>{{kSecretKey, kMasterPassword}}));
        QCOMPARE(context.preferences->getBool(kFlagKey), std::optional<bool>(true));
        QVERIFY(context.authenticator->reasons.isEmpty()); // the system check is the caller's, before this
        // Looks for one word of the password, so a line that shows only part of the secret is
        // caught as well.
        QVERIFY(console.lines().filter(QStringLiteral("Clave")).isEmpty());
    }

    void refusedTextsStoreNothing_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("withSalt");
        QTest::addColumn<bool>("withHash");
        QTest::addColumn<QString>("shown"); // what follows "Error: " in the notice
        QTest::newRow("empty") << QString() << true << true
                               << QStringLiteral("Exception: La contraseña no puede estar vacía.");
        // With neither salt nor hash present the message is still the one about the empty
        // password, which fixes the order of the checks: the text first, the configuration second.
        QTest::newRow("empty before anything else")
            << QString() << false << false << QStringLiteral("Exception: La contraseña no puede estar vacía.");
        // One missing half is enough: this row and the next expect the same message, whichever of
        // salt and hash is absent.
        QTest::newRow("no salt") << kMasterPassword << false << true
                                 << QStringLiteral("Exception: No se encontraron datos de configuración locales.");
        QTest::newRow("no hash") << kMasterPassword << true << false
                                 << QStringLiteral("Exception: No se encontraron datos de configuración locales.");
        // The stored hash was made from the text with two blanks at each end. Without them another
        // key is derived, so the text must be refused as wrong and not quietly accepted.
        QTest::newRow("trimmed is another password")
            << kMasterPassword.trimmed() << true << true
            << QStringLiteral("Exception: La contraseña maestra es incorrecta.");
    }

    void refusedTextsStoreNothing()
    {
        QFETCH(QString, typed);
        QFETCH(bool, withSalt);
        QFETCH(bool, withHash);
        QFETCH(QString, shown);
        TestContext context;
        storeVault(context);
        if (!withSalt)
            context.preferences->remove(kSaltKey);
        if (!withHash)
            context.preferences->remove(kHashKey);

        try {
            ::waitFor(enableBiometricsWithMasterPassword(context.context(), typed));
            // Reached only when nothing was thrown; QFAIL records the failure and leaves the test
            // function.
            QFAIL("the text was accepted");
        } catch (const AppError& error) {
            QCOMPARE(errorText(error), shown);
        }
        verifyNothingStored(context);
    }

    void damagedConfigurationFailsBeforeDeriving()
    {
        TestContext context;
        storeVault(context);
        // Blanks and the exclamation mark are outside the base64 alphabet, so a decoder that skips
        // unknown characters would produce some other salt and end in a misleading wrong password
        // message. The hash stays intact, which leaves the salt as the only cause.
        context.preferences->setString(kSaltKey, QStringLiteral("no es base64!"));
        try {
            ::waitFor(enableBiometricsWithMasterPassword(context.context(), kMasterPassword), 1000);
            QFAIL("a damaged salt was used");
        } catch (const AppError& error) {
            QCOMPARE(errorText(error),
                     QStringLiteral("Exception: Datos de configuración dañados: no son base64 válido."));
        }
        verifyNothingStored(context);
    }

    void storeFailureIsReportedAndSwitchesNothingOn()
    {
        TestContext context;
        storeVault(context);
        // Only the secure store refuses. The preferences would still accept the flag, so its
        // absence at the end shows that the secret has to be stored before the flag is written.
        context.secureStore->failWrites = true;
        try {
            ::waitFor(enableBiometricsWithMasterPassword(context.context(), kMasterPassword));
            QFAIL("a refused secret switched the feature on");
        } catch (const AppError& error) {
            QCOMPARE(errorText(error), QStringLiteral("Exception: Almacén seguro no disponible"));
        }
        verifyNothingStored(context);
    }

    void checkGivesTheVaultKey()
    {
        // The check needs nothing but preferences, so a bare store holding the two entries
        // replaces the whole context.
        MemoryPreferencesStore preferences(
            {{kSaltKey, QString::fromLatin1(m_salt.toBase64())}, {kHashKey, QString::fromLatin1(m_hash.toBase64())}});

        const MasterPasswordCheck right = ::waitFor(checkMasterPassword(preferences, kMasterPassword));
        QVERIFY(right.isCorrect());
        // The check hands back the derived key along with its verdict, so a caller can go on
        // without a second derivation.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(right.key.data()), VaultKey::kSize), m_keyBytes);

        // The hash is still there. A missing salt is reported as an outcome here, while
        // enableBiometricsWithMasterPassword turns the same state into an AppError.
        preferences.remove(kSaltKey);
        QCOMPARE(::waitFor(checkMasterPassword(preferences, kMasterPassword)).outcome,
                 MasterPasswordCheck::Outcome::NotConfigured);
    }

    void hashesCompareOnlyWhenEqual_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        QByteArray digest(32, '\0');
        // Gives 3, 10, 17 and so on up to 31 * 7 + 3 = 220: all bytes differ, none is zero, and
        // the later ones have the top bit set.
        for (int i = 0; i < digest.size(); ++i)
            digest[i] = char(i * 7 + 3);
        QByteArray lastDiffers = digest;
        // Flips the top bit only, 220 to 92. Writing through the index detaches the copy, so
        // digest itself is unchanged.
        lastDiffers[31] = char(digest.at(31) ^ 0x80);
        QByteArray firstDiffers = digest;
        // Flips the lowest bit only, 3 to 2.
        firstDiffers[0] = char(digest.at(0) ^ 0x01);

        QTest::newRow("same 32 bytes") << digest << QByteArray(digest) << true;
        // A comparison that ran over the shorter length alone would call these equal; the next row
        // swaps the sides.
        QTest::newRow("31 and 32 bytes, one a prefix of the other") << digest.left(31) << digest << false;
        QTest::newRow("32 and 31 bytes") << digest << digest.left(31) << false;
        QTest::newRow("differ only in the last byte") << digest << lastDiffers << false;
        QTest::newRow("differ only in the first byte") << firstDiffers << digest << false;
        // Guards against treating a missing byte as zero.
        QTest::newRow("empty and one zero byte") << QByteArray() << QByteArray(1, '\0') << false;
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    }

    void hashesCompareOnlyWhenEqual()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        QCOMPARE(CryptoService::areHashesEqual(a, b), equal);
    }
};

QTEST_GUILESS_MAIN(BiometricEnrolmentTest)
#include "biometric_enrolment_test.moc"
