// The real secure store against a real keyring (gnome-keyring's secret service through libsecret),
// run by run_in_test_session.sh on a private bus in a temporary home. VZ_TEST_KEYRING tells whether
// the wrapper started a keyring ("unlocked") or not ("absent"); the cases for the other are skipped.

#include "platform/secure_store_keychain.h"
#include "protocol/errors.h"
#include "test_context.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QTest>

using namespace std::chrono_literals;

class KeychainSecureStoreTest : public QObject
{
    Q_OBJECT

private:
    static QString keyringMode() { return qEnvironmentVariable("VZ_TEST_KEYRING"); }

    // Each test its own service name, so no case sees another's entries.
    KeychainSecureStore newStore()
    {
        return KeychainSecureStore(QStringLiteral("VazuziZadazTest-%1").arg(++m_services));
    }

    int m_services = 0;

private Q_SLOTS:
    void writeReadAndRemove_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << QStringLiteral("correct horse battery staple");
        QTest::newRow("blanks and accents kept") << QStringLiteral("  contraseña Ñandú €  ");
        QTest::newRow("empty") << QString();
    }

    void writeReadAndRemove()
    {
        if (keyringMode() != QLatin1String("unlocked"))
            QSKIP("needs an unlocked keyring");
        QFETCH(QString, value);
        KeychainSecureStore store = newStore();
        const QString key = QStringLiteral("master_password_for_biometric");

        ::waitFor(store.write(key, value));
        QCOMPARE(::waitFor(store.read(key)), std::optional<QString>(value));

        ::waitFor(store.remove(key));
        QCOMPARE(::waitFor(store.read(key)), std::nullopt);
    }

    void writeReplacesEarlierValue()
    {
        if (keyringMode() != QLatin1String("unlocked"))
            QSKIP("needs an unlocked keyring");
        KeychainSecureStore store = newStore();
        ::waitFor(store.write(QStringLiteral("k"), QStringLiteral("first")));
        ::waitFor(store.write(QStringLiteral("k"), QStringLiteral("second")));
        QCOMPARE(::waitFor(store.read(QStringLiteral("k"))), std::optional<QString>(QStringLiteral("second")));
    }

    void missingKeyIsNoFailure()
    {
        if (keyringMode() != QLatin1String("unlocked"))
            QSKIP("needs an unlocked keyring");
        KeychainSecureStore store = newStore();
        ::waitFor(store.write(QStringLiteral("other"), QStringLiteral("x")));

        QCOMPARE(::waitFor(store.read(QStringLiteral("never-written"))), std::nullopt);
        ::waitFor(store.remove(QStringLiteral("never-written")));
        // Removing one key leaves the others alone.
        QCOMPARE(::waitFor(store.read(QStringLiteral("other"))), std::optional<QString>(QStringLiteral("x")));
    }

    void servicesAreSeparate()
    {
        if (keyringMode() != QLatin1String("unlocked"))
            QSKIP("needs an unlocked keyring");
        KeychainSecureStore first = newStore();
        KeychainSecureStore second = newStore();
        ::waitFor(first.write(QStringLiteral("k"), QStringLiteral("one")));
        QCOMPARE(::waitFor(second.read(QStringLiteral("k"))), std::nullopt);
    }

    // No keyring at all is the store's failure (AppError), at once, never a crash or a hang.
    void absentKeyringFails_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("write") << QStringLiteral("write");
        QTest::newRow("read") << QStringLiteral("read");
        QTest::newRow("remove") << QStringLiteral("remove");
    }

    void absentKeyringFails()
    {
        if (keyringMode() != QLatin1String("absent"))
            QSKIP("there is a keyring");
        QFETCH(QString, operation);
        KeychainSecureStore store = newStore();

        QElapsedTimer clock;
        clock.start();
        const auto run = [&]() -> QCoro::Task<> {
            if (operation == QLatin1String("write"))
                co_await store.write(QStringLiteral("k"), QStringLiteral("s3cr3t-valor"));
            else if (operation == QLatin1String("read"))
                co_await store.read(QStringLiteral("k"));
            else
                co_await store.remove(QStringLiteral("k"));
        };
        bool failed = false;
        try {
            ::waitFor(run(), 30000);
        } catch (const AppError& error) {
            failed = true;
            QVERIFY2(error.message().startsWith(QStringLiteral("Almacén seguro no disponible")),
                     qPrintable(error.message()));
            QVERIFY2(!error.message().contains(QStringLiteral("s3cr3t-valor")), qPrintable(error.message()));
        }
        QVERIFY(failed);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    }

    // Runs last: it locks the keyring, and nobody can unlock it again (there is no one to prompt).
    void lockedKeyringFails()
    {
        if (keyringMode() != QLatin1String("unlocked"))
            QSKIP("needs a keyring to lock");
        KeychainSecureStore store = newStore();
        ::waitFor(store.write(QStringLiteral("k"), QStringLiteral("s3cr3t-valor")));

        QDBusMessage lock = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
        lock << QVariant::fromValue(
            QList<QDBusObjectPath>{QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login"))});
        const QDBusMessage reply = QDBusConnection::sessionBus().call(lock);
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));

        // Out of reach is a failure of the store, not a missing entry: a switch-off or a wipe must not
        // report the secret gone while it stays in the keyring.
        QVERIFY_THROWS_EXCEPTION(AppError, ::waitFor(store.read(QStringLiteral("k")), 30000));
        QVERIFY_THROWS_EXCEPTION(AppError, ::waitFor(store.remove(QStringLiteral("k")), 30000));
        QVERIFY_THROWS_EXCEPTION(AppError, ::waitFor(store.write(QStringLiteral("k"), QStringLiteral("otro")), 30000));
        // A key that is not there at all is still simply missing.
        QCOMPARE(::waitFor(store.read(QStringLiteral("never-written"))), std::nullopt);
        ::waitFor(store.remove(QStringLiteral("never-written")));
    }
};

QTEST_GUILESS_MAIN(KeychainSecureStoreTest)
#include "keychain_secure_store_test.moc"
