// The polkit authenticator against a stand-in polkit authority on a private bus (the wrapper's
// session bus plays the system bus), and against no system bus at all.

#include "platform/authenticator_polkit.h"
#include "test_context.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

// The wire forms, written out here independently of the authenticator's own.
struct FakeSubject
{
    // The order of the fields is the order on the wire: a string, then a map of variants, D-Bus
    // signature (sa{sv}).
    QString kind;
    QVariantMap details;
};

// On the wire two booleans and a map from string to string, signature (bba{ss}). The defaults mean
// a flat refusal: not authorized, and no authentication would help.
struct FakeResult
{
    bool authorized = false;
    bool challenge = false;
    QMap<QString, QString> details;
};

// Beginning and ending a structure makes the fields travel as one argument; without that they
// would be two separate ones. The reading operator must take them in the same order.
QDBusArgument& operator<<(QDBusArgument& a, const FakeSubject& s)
{
    a.beginStructure();
    a << s.kind << s.details;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, FakeSubject& s)
{
    a.beginStructure();
    a >> s.kind >> s.details;
    a.endStructure();
    return a;
}
// Used when the authority answers with its result.
QDBusArgument& operator<<(QDBusArgument& a, const FakeResult& r)
{
    a.beginStructure();
    a << r.authorized << r.challenge << r.details;
    a.endStructure();
    return a;
}
// The test only sends results and never reads one, but qDBusRegisterMetaType needs both directions
// for a type.
const QDBusArgument& operator>>(const QDBusArgument& a, FakeResult& r)
{
    a.beginStructure();
    a >> r.authorized >> r.challenge >> r.details;
    a.endStructure();
    return a;
}

// Answers CheckAuthorization as the test says, records every request, and can be told to answer
// with an error or not at all.
class FakeAuthority : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PolicyKit1.Authority")

public:
    // One received call, kept argument by argument so that a case can check what the authenticator
    // really sent.
    struct Request
    {
        FakeSubject subject;
        QString actionId;
        QMap<QString, QString> details;
        uint flags = 0;
        QString cancellationId;
    };

    FakeResult result;
    QString errorName;   // non-empty: answer with this error
    bool silent = false; // never answer
    QList<Request> requests;
    QStringList cancelled;

public Q_SLOTS:
    // QtDBus derives the method's signature from the parameter types, here (sa{sv})sa{ss}us, so
    // changing a type makes the authenticator's call miss this slot. The trailing QDBusMessage is
    // not part of the signature; QtDBus fills it with the incoming call.
    void CheckAuthorization(const FakeSubject& subject, const QString& actionId, const QMap<QString, QString>& details,
                            uint flags, const QString& cancellationId, const QDBusMessage& message)
    {
        // Recorded before any branch, so a request that is never answered can be inspected too.
        requests.append({subject, actionId, details, flags, cancellationId});
        // Stops QtDBus from replying by itself when the slot returns. Without it, a silent
        // authority would still send an empty reply.
        message.setDelayedReply(true);
        if (silent)
            return;
        const QDBusMessage reply = errorName.isEmpty()
                                       ? message.createReply(QVariant::fromValue(result))
                                       : message.createErrorReply(errorName, QStringLiteral("refused by the test"));
        // Goes out on the default connection, the one on which the object is registered.
        QDBusConnection::sessionBus().send(reply);
    }

    // Only notes the id. It does not answer the pending check, so an authenticator must not wait
    // for that after cancelling.
    void CancelCheckAuthorization(const QString& cancellationId) { cancelled.append(cancellationId); }
};

// Both ends run in this one process: the authority is exported on the default session connection,
// and the authenticator calls it over a second connection to the same bus. The event loop that
// runs while a case waits serves both sides. A case sets the authority's answer, runs the
// authenticator, and then compares its verdict with the expected one and, where it matters, the
// recorded requests with what polkit should receive.
class PolkitAuthenticatorTest : public QObject
{
    Q_OBJECT

private:
    static constexpr auto kAuthorityService = "org.freedesktop.PolicyKit1";
    static constexpr auto kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";

    // One object for all cases, published by initTestCase; init() clears its answers and records.
    FakeAuthority m_authority;

    // The bus the authenticator takes for the system bus: a connection of its own to the wrapper's
    // private bus, where the authority answers through the default connection.
    static QDBusConnection standInSystemBus()
    {
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in-system-bus"));
    }

    // Keeps the cases with a silent authority short while leaving ample time for replies within
    // one process.
    static PolkitAuthenticator::Timeouts shortTimeouts() { return {500ms, 500ms}; }

    void publishAuthority(bool published)
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (published) {
            // The object is registered before the service name, so whoever sees the name on the
            // bus also finds the object behind it. Withdrawing goes the other way round.
            QVERIFY(
                bus.registerObject(QString::fromLatin1(kAuthorityPath), &m_authority, QDBusConnection::ExportAllSlots));
            QVERIFY(bus.registerService(QString::fromLatin1(kAuthorityService)));
        } else {
            bus.unregisterService(QString::fromLatin1(kAuthorityService));
            bus.unregisterObject(QString::fromLatin1(kAuthorityPath));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The types must be known to QtDBus before the authority is published, as otherwise it
        // could not match an incoming call to the slot that uses them.
        qDBusRegisterMetaType<FakeSubject>();
        qDBusRegisterMetaType<FakeResult>();
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run me through run_in_test_session.sh");
        publishAuthority(true);
    }

    // Qt Test runs this before each test function and before each data row, so neither requests
    // nor errors carry over from one row to the next.
    void init()
    {
        m_authority.result = {};
        m_authority.errorName.clear();
        m_authority.silent = false;
        m_authority.requests.clear();
        m_authority.cancelled.clear();
    }

    void noSystemBusAnswersFalsePromptly()
    {
        // main() pointed the system bus at a socket that does not exist.
        QElapsedTimer clock;
        // Started before the authenticator is built, so time lost in connecting counts as well.
        clock.start();
        PolkitAuthenticator authenticator;
        QCOMPARE(::waitFor(authenticator.isSupported(), 10000), false);
        QCOMPARE(::waitFor(authenticator.authenticate(QStringLiteral("motivo")), 10000), false);
        // The two waits allow 10 seconds each so that a slow answer still arrives, and this
        // tighter limit on the total then reports it as too slow.
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    }

    void noAuthorityOnTheBusAnswersFalsePromptly()
    {
        publishAuthority(false);
        // The timeouts of 5 s are longer than the 2 s allowed below. A pass therefore means that
        // the bus's own error was used, not that a timeout ran out.
        PolkitAuthenticator authenticator(standInSystemBus(), {5s, 5s});
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::waitFor(authenticator.isSupported()), false);
        QCOMPARE(::waitFor(authenticator.authenticate(QStringLiteral("motivo"))), false);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        // The name has to come back, because the later cases count on the authority published in
        // initTestCase.
        publishAuthority(true);
    }

    // isSupported asks without interaction whether the action could be granted at all;
    // authenticate asks with interaction and passes only when polkit authorizes.
    void answersFollowTheAuthority_data()
    {
        QTest::addColumn<bool>("verify"); // false: isSupported, true: authenticate
        QTest::addColumn<bool>("authorized");
        QTest::addColumn<bool>("challenge");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("answer");
        const QString failed = QStringLiteral("org.freedesktop.PolicyKit1.Error.Failed");
        const QString cancelled = QStringLiteral("org.freedesktop.PolicyKit1.Error.Cancelled");
        // For isSupported a challenge is enough: the action can be granted once the user
        // authenticates. The row "no agent to ask" sends the same result to authenticate and
        // expects false, as there only authorized counts.
        QTest::newRow("supported: after authentication (auth_self)") << false << false << true << QString() << true;
        QTest::newRow("supported: already (root)") << false << true << false << QString() << true;
        QTest::newRow("supported: refused in this session") << false << false << false << QString() << false;
        // A D-Bus error also comes out as a plain false, not as an exception.
        QTest::newRow("supported: action not installed") << false << false << false << failed << false;
        QTest::newRow("verify: user authenticated") << true << true << false << QString() << true;
        QTest::newRow("verify: user dismissed the dialog") << true << false << false << QString() << false;
        QTest::newRow("verify: no agent to ask") << true << false << true << QString() << false;
        QTest::newRow("verify: authority failed") << true << false << false << failed << false;
        QTest::newRow("verify: request cancelled") << true << false << false << cancelled << false;
    }

    void answersFollowTheAuthority()
    {
        QFETCH(bool, verify);
        QFETCH(bool, authorized);
        QFETCH(bool, challenge);
        QFETCH(QString, error);
        QFETCH(bool, answer);
        m_authority.result = {authorized, challenge, {}};
        // Marks a flat refusal the way polkit reports a closed dialog. The extra detail must not
        // change the answer, which depends on the two booleans.
        if (!authorized && !challenge)
            m_authority.result.details.insert(QStringLiteral("polkit.dismissed"), QStringLiteral("true"));
        m_authority.errorName = error;
        // Held in a variable because its unique name is compared with the subject further down.
        QDBusConnection bus = standInSystemBus();
        PolkitAuthenticator authenticator(bus, shortTimeouts());

        const bool given = verify ? ::waitFor(authenticator.authenticate(QStringLiteral("Desbloquea para acceder")))
                                  : ::waitFor(authenticator.isSupported());
        QCOMPARE(given, answer);

        // For our action, about our own connection; interaction only when verifying.
        QCOMPARE(m_authority.requests.size(), 1);
        const FakeAuthority::Request& request = m_authority.requests.constFirst();
        QCOMPARE(request.flags, verify ? 1u : 0u); // AllowUserInteraction
        QCOMPARE(request.actionId, QString::fromLatin1(PolkitAuthenticator::kActionId));
        QCOMPARE(request.subject.kind, QStringLiteral("system-bus-name"));
        // Must be the unique name of the authenticator's own connection. The default connection
        // belongs to the same process but has another name, so using the wrong one would show
        // here.
        QCOMPARE(request.subject.details.value(QStringLiteral("name")).toString(), bus.baseService());
        // The text given to authenticate is therefore not forwarded to the authority.
        QVERIFY(request.details.isEmpty()); // polkit refuses details from unprivileged callers
        // A verification can stay open while the user decides, so it carries an id to cancel it
        // by; a probe is sent without one.
        QCOMPARE(request.cancellationId.isEmpty(), !verify);
        QVERIFY(m_authority.cancelled.isEmpty());
    }

    void eachRequestCanBeCancelledOnItsOwn()
    {
        m_authority.result = {true, false, {}};
        PolkitAuthenticator authenticator(standInSystemBus(), shortTimeouts());
        ::waitFor(authenticator.authenticate(QStringLiteral("a")));
        ::waitFor(authenticator.authenticate(QStringLiteral("b")));
        QCOMPARE(m_authority.requests.size(), 2);
        // With a shared id, cancelling one verification could not be told apart from cancelling
        // the other.
        QVERIFY(m_authority.requests.at(0).cancellationId != m_authority.requests.at(1).cancellationId);
    }

    void unansweredVerificationIsWithdrawn()
    {
        m_authority.silent = true;
        PolkitAuthenticator authenticator(standInSystemBus(), shortTimeouts());
        QElapsedTimer clock;
        clock.start();

        // The authority never replies, so false can only come from the authenticator's own 500 ms
        // limit, well before the 10 s given to waitFor.
        QCOMPARE(::waitFor(authenticator.authenticate(QStringLiteral("motivo")), 10000), false);

        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        // The cancellation is a separate call and may reach the authority after the verdict is in,
        // so the check keeps the event loop running until it arrives. It must name the id of the
        // very request that went unanswered.
        QTRY_COMPARE(m_authority.cancelled, QStringList{m_authority.requests.constFirst().cancellationId});
    }

    void unansweredProbeIsFalse()
    {
        m_authority.silent = true;
        PolkitAuthenticator authenticator(standInSystemBus(), shortTimeouts());
        QCOMPARE(::waitFor(authenticator.isSupported(), 10000), false);
    }

    // The action the program asks for is the one its policy file installs, verified by the user
    // of an active local session only, every time (auth_self, not kept).
    void policyFileDeclaresTheAction()
    {
        // The path is set by the build as a string literal, so the test reads the policy file
        // itself and not an installed copy looked up through polkit.
        QFile file(QStringLiteral(VZ_POLKIT_POLICY));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString policy = QString::fromUtf8(file.readAll());
        // The lazy group ends at the first closing tag, so settings of a following action are not
        // taken for this one. The dot has to match line breaks because the element spans several
        // lines, and escape() keeps dots in the id literal.
        const QRegularExpression action(QStringLiteral("<action id=\"%1\">(.*?)</action>")
                                            .arg(QRegularExpression::escape(PolkitAuthenticator::kActionId)),
                                        QRegularExpression::DotMatchesEverythingOption);
        const auto match = action.match(policy);
        QVERIFY(match.hasMatch());
        // These three are compared as exact text, so even added blanks inside an element of the
        // policy file would fail the test.
        QVERIFY(match.captured(1).contains(QStringLiteral("<allow_active>auth_self</allow_active>")));
        QVERIFY(match.captured(1).contains(QStringLiteral("<allow_any>no</allow_any>")));
        QVERIFY(match.captured(1).contains(QStringLiteral("<allow_inactive>no</allow_inactive>")));
    }
};

// Written by hand in place of QTEST_GUILESS_MAIN, because the variable has to be set before the
// application object and the test exist.
int main(int argc, char** argv)
{
    // Before anything opens the system bus: there is none.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vazuzi-zadaz-test/system_bus_socket");
    // Provides the event loop that D-Bus delivery and the waits depend on. Declared before the
    // test, it is also destroyed after it.
    QCoreApplication app(argc, argv);
    PolkitAuthenticatorTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "polkit_authenticator_test.moc"
