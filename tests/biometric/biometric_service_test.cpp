// BiometricService over test doubles of the authenticator and both stores.

#include "device/biometric_service.h"
#include "platform/pref_keys.h"
#include "protocol/errors.h"
#include "test_context.h"

#include <QTest>

namespace {

const QString kSecretKey = QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric);
const QString kFlagKey = QString::fromLatin1(Prefs::kIsBiometricEnabled);

// An authenticator that breaks its promise never to throw.
class ThrowingAuthenticator final : public Authenticator
{
public:
    // Neither override contains co_await or co_return, so they are plain functions, not
    // coroutines: the exception leaves the call itself, before any task exists. The service must
    // therefore cover the call as well as the awaiting to turn this into false.
    QCoro::Task<bool> isSupported() override { throw AppError(QStringLiteral("roto")); }
    QCoro::Task<bool> authenticate(QString) override { throw AppError(QStringLiteral("roto")); }
};

} // namespace

// The three doubles are members and live through all cases, while services are made on demand over
// them. init() puts the doubles back to a known state before each case, and a case then sets the
// failures or answers it needs, runs the service and inspects the doubles directly. What a service
// does is thus judged by stored values and recorded prompts, not only by its own answers.
class BiometricServiceTest : public QObject
{
    Q_OBJECT

private:
    MemoryPreferencesStore m_preferences;
    MemorySecureStore m_secureStore;
    FakeAuthenticator m_authenticator;

    // Makes a new service on each call. In waitFor(service().x()) the temporary lives until the
    // end of the full expression, so it outlasts the task that runs on it.
    BiometricService service() { return BiometricService(m_authenticator, m_secureStore, m_preferences); }

private Q_SLOTS:
    void init()
    {
        // Reset ahead of clear(), so that the clearing does not run under a write failure left on
        // by the previous case.
        m_preferences.failWrites = false;
        m_preferences.clear();
        m_secureStore.values.clear();
        m_secureStore.failReads = m_secureStore.failWrites = m_secureStore.failRemovals = false;
        // Both answers start as false, so a case that expects true has to ask for it.
        m_authenticator.supported = false;
        m_authenticator.verifies = false;
        m_authenticator.reasons.clear();
    }

    void answersWhatTheAuthenticatorSays_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }

    void answersWhatTheAuthenticatorSays()
    {
        QFETCH(bool, answer);
        m_authenticator.supported = answer;
        m_authenticator.verifies = answer;
        BiometricService biometrics = service();

        QCOMPARE(::waitFor(biometrics.isSupported()), answer);
        QCOMPARE(::waitFor(biometrics.authenticate(BiometricService::kExportReason)), answer);
        // Exactly one reason is recorded: authenticate passes its text on unchanged, and
        // isSupported prompts for nothing.
        QCOMPARE(m_authenticator.reasons, QStringList{BiometricService::kExportReason});
    }

    void authenticatorFailuresAreFalse()
    {
        ThrowingAuthenticator broken;
        BiometricService biometrics(broken, m_secureStore, m_preferences);
        QCOMPARE(::waitFor(biometrics.isSupported()), false);
        QCOMPARE(::waitFor(biometrics.authenticate(BiometricService::kLoginReason)), false);
    }

    void flagReadsFalseUnlessSetTrue_data()
    {
        QTest::addColumn<QVariant>("stored"); // invalid: key absent
        QTest::addColumn<bool>("enabled");
        QTest::newRow("never switched on") << QVariant() << false;
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("false") << QVariant(false) << false;
        // A settings file may return a boolean as text, so the string has to count as true.
        QTest::newRow("true as the settings file gives it back") << QVariant(QStringLiteral("true")) << true;
        // QVariant::toBool() gives true for non-empty text other than "0" and "false", so a plain
        // conversion would switch the feature on here.
        QTest::newRow("garbage") << QVariant(QStringLiteral("quizá")) << false;
    }

    void flagReadsFalseUnlessSetTrue()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, enabled);
        // An invalid QVariant becomes an empty map, not a key with an invalid value, so the first
        // row really tests an absent key.
        MemoryPreferencesStore preferences(stored.isValid() ? QVariantMap{{kFlagKey, stored}} : QVariantMap());
        BiometricService biometrics(m_authenticator, m_secureStore, preferences);
        QCOMPARE(::waitFor(biometrics.isBiometricEnabled()), enabled);
    }

    void enableStoresTheTextExactlyThenTheFlag()
    {
        // The blanks and the capital letter would reveal any trimming or change of case on the way
        // to the store.
        const QString password = QStringLiteral("  mi Contraseña  ");
        ConsoleCapture console;
        BiometricService biometrics = service();

        ::waitFor(biometrics.enableBiometrics(password));

        QCOMPARE(m_secureStore.values, (QMap<QString, QString>{{kSecretKey, password}}));
        // The optional tells a stored true from a key that was never written.
        QCOMPARE(m_preferences.getBool(kFlagKey), std::optional<bool>(true));
        QCOMPARE(::waitFor(biometrics.isBiometricEnabled()), true);
        QCOMPARE(::waitFor(biometrics.getStoredMasterPassword()), std::optional<QString>(password));
        // Another instance sees the same: instances share only what is stored.
        QCOMPARE(::waitFor(service().getStoredMasterPassword()), std::optional<QString>(password));
        QVERIFY(console.lines().filter(QStringLiteral("Contraseña")).isEmpty());
    }

    void enableReplacesAnEarlierSecret()
    {
        // Planted directly in the store, without the flag, like a secret left over from an earlier
        // switch-on.
        m_secureStore.values.insert(kSecretKey, QStringLiteral("vieja"));
        ::waitFor(service().enableBiometrics(QStringLiteral("nueva")));
        QCOMPARE(m_secureStore.values.value(kSecretKey), QStringLiteral("nueva"));
    }

    // The flag is never set without the secret, and a failed switch-on leaves nothing stored.
    void enableFailuresLeaveTheFeatureOff_data()
    {
        QTest::addColumn<bool>("secureStoreFails");
        QTest::addColumn<bool>("preferencesFail");
        QTest::addColumn<bool>("removalFails");
        QTest::addColumn<QString>("message");
        // The first step fails: no secret is stored, and the flag must not be written either.
        QTest::newRow("secure store refuses")
            << true << false << false << QStringLiteral("Almacén seguro no disponible");
        // The secret has already been stored when the flag fails, so it must be removed again
        // before the error is reported.
        QTest::newRow("flag cannot be saved")
            << false << true << false << QStringLiteral("No se pudieron guardar las preferencias");
        // The removal fails as well, yet the expected message is still the one from the
        // preferences: a failed clean-up must not hide the first error.
        QTest::newRow("flag cannot be saved, nor the secret taken back")
            << false << true << true << QStringLiteral("No se pudieron guardar las preferencias");
    }

    void enableFailuresLeaveTheFeatureOff()
    {
        QFETCH(bool, secureStoreFails);
        QFETCH(bool, preferencesFail);
        QFETCH(bool, removalFails);
        QFETCH(QString, message);
        m_secureStore.failWrites = secureStoreFails;
        m_secureStore.failRemovals = removalFails;
        m_preferences.failWrites = preferencesFail;

        try {
            ::waitFor(service().enableBiometrics(QStringLiteral("clave")));
            QFAIL("enableBiometrics succeeded");
        } catch (const AppError& error) {
            QCOMPARE(error.message(), message);
        }
        // The key must be absent, not merely false: a failed switch-on leaves no trace in the
        // preferences.
        QVERIFY(!m_preferences.contains(kFlagKey));
        // When the removal is refused the secret cannot be taken back, so only the absent flag is
        // required in that row.
        if (!removalFails)
            QVERIFY(m_secureStore.values.isEmpty());
    }

    void disableRemovesTheSecretAndWritesFalse()
    {
        BiometricService biometrics = service();
        ::waitFor(biometrics.enableBiometrics(QStringLiteral("clave")));

        ::waitFor(biometrics.disableBiometrics());

        // After switching off, a read reports a missing secret as nullopt and does not throw.
        QCOMPARE(::waitFor(biometrics.getStoredMasterPassword()), std::nullopt);
        QVERIFY(m_secureStore.values.isEmpty());
        QCOMPARE(m_preferences.getBool(kFlagKey), std::optional<bool>(false)); // written, not removed
        QCOMPARE(::waitFor(biometrics.isBiometricEnabled()), false);
        QVERIFY(m_authenticator.reasons.isEmpty()); // switching off asks no system check

        // Off again with nothing stored is no failure.
        ::waitFor(biometrics.disableBiometrics());
    }

    void disableFailuresPropagate_data()
    {
        QTest::addColumn<bool>("removalFails");
        QTest::addColumn<bool>("secretLeft");
        // The secret is deleted first, so when that fails nothing has changed: secret and flag
        // both stay.
        QTest::newRow("secure store refuses the deletion") << true << true;
        // Here the deletion has already succeeded when the flag is refused, so the secret is gone
        // while the flag still says true.
        QTest::newRow("flag cannot be saved") << false << false;
    }

    void disableFailuresPropagate()
    {
        QFETCH(bool, removalFails);
        QFETCH(bool, secretLeft);
        ::waitFor(service().enableBiometrics(QStringLiteral("clave")));
        // Set only after enabling, which needs working stores itself. One column drives both
        // switches, so exactly one of the two steps fails in each row.
        m_secureStore.failRemovals = removalFails;
        m_preferences.failWrites = !removalFails;

        QVERIFY_THROWS_EXCEPTION(AppError, ::waitFor(service().disableBiometrics()));
        // The switch keeps its former position: the flag is still true.
        QCOMPARE(m_preferences.getBool(kFlagKey), std::optional<bool>(true));
        QCOMPARE(m_secureStore.values.contains(kSecretKey), secretLeft);
    }

    void secureStoreReadFailurePropagates()
    {
        // A store that cannot be read must not look like a store without a secret; turning this
        // error into nullopt would mix up the two.
        m_secureStore.failReads = true;
        QVERIFY_THROWS_EXCEPTION(AppError, ::waitFor(service().getStoredMasterPassword()));
    }
};

QTEST_GUILESS_MAIN(BiometricServiceTest)
#include "biometric_service_test.moc"
