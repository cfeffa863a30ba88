#include "platform/authenticator_polkit.h"

#include <QCoroDBusPendingCall>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QMap>
#include <QVariantMap>

#include <atomic>
#include <mutex>

namespace PolkitWire {

const QString kService = QStringLiteral("org.freedesktop.PolicyKit1");
const QString kPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString kInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");
const QString kNoReply = QStringLiteral("org.freedesktop.DBus.Error.NoReply");
constexpr unsigned kNoInteraction = 0x0;
constexpr unsigned kAllowUserInteraction = 0x1;

// (sa{sv}): the kind of subject and what identifies it.
struct Subject
{
    QString kind;
    QVariantMap details;
};

QDBusArgument& operator<<(QDBusArgument& argument, const Subject& subject)
{
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Subject& subject)
{
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}

using Details = QMap<QString, QString>;

void registerTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<Subject>();
        qDBusRegisterMetaType<Details>();
    });
}

QString nextCancellationId()
{
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("vazuzi-zadaz-%1").arg(++counter);
}

} // namespace PolkitWire

PolkitAuthenticator::PolkitAuthenticator()
{
    PolkitWire::registerTypes();
}

PolkitAuthenticator::PolkitAuthenticator(QDBusConnection bus, Timeouts timeouts)
    : m_bus(std::move(bus))
    , m_timeouts(timeouts)
{
    PolkitWire::registerTypes();
}

QDBusConnection PolkitAuthenticator::bus()
{
    if (!m_bus)
        m_bus = QDBusConnection::systemBus();
    return *m_bus;
}

QCoro::Task<bool> PolkitAuthenticator::isSupported()
{
    // Asked without interaction, polkit tells whether the action could be granted at all: "yes"
    // (root), "after authentication" (auth_self in a local session), or "no".
    const auto answer = co_await checkAuthorization(PolkitWire::kNoInteraction, m_timeouts.probe, QString());
    co_return answer && (answer->authorized || answer->challenge);
}

QCoro::Task<bool> PolkitAuthenticator::authenticate(QString)
{
    // Without an agent for our session polkit answers at once with a challenge it cannot pose,
    // which is not an authorization.
    const auto answer = co_await checkAuthorization(PolkitWire::kAllowUserInteraction, m_timeouts.verification,
                                                    PolkitWire::nextCancellationId());
    co_return answer && answer->authorized;
}

QCoro::Task<std::optional<PolkitAuthenticator::Answer>>
PolkitAuthenticator::checkAuthorization(unsigned flags, std::chrono::milliseconds timeout, QString cancellationId)
{
    // Only this copy of the connection is used after the wait, so the authenticator may go meanwhile.
    QDBusConnection connection = bus();
    if (!connection.isConnected())
        co_return std::nullopt;

    // Our own connection names the subject: polkit resolves it to this process and its session,
    // without the pid-reuse race of naming a process by number.
    const PolkitWire::Subject subject{QStringLiteral("system-bus-name"),
                                      {{QStringLiteral("name"), connection.baseService()}}};
    QDBusMessage call = QDBusMessage::createMethodCall(PolkitWire::kService, PolkitWire::kPath, PolkitWire::kInterface,
                                                       QStringLiteral("CheckAuthorization"));
    // No details: polkit refuses them from callers that are not root.
    call << QVariant::fromValue(subject) << QString::fromLatin1(kActionId) << QVariant::fromValue(PolkitWire::Details())
         << flags << cancellationId;

    const QDBusPendingCall pending = connection.asyncCall(call, static_cast<int>(timeout.count()));
    const QDBusMessage reply = co_await pending;

    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (reply.errorName() == PolkitWire::kNoReply && !cancellationId.isEmpty()) {
            // Take the agent's dialog down rather than leave it asking for an answer nobody awaits.
            QDBusMessage cancel =
                QDBusMessage::createMethodCall(PolkitWire::kService, PolkitWire::kPath, PolkitWire::kInterface,
                                               QStringLiteral("CancelCheckAuthorization"));
            cancel << cancellationId;
            connection.send(cancel);
        }
        co_return std::nullopt;
    }
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("(bba{ss})"))
        co_return std::nullopt;

    const QDBusArgument result = reply.arguments().constFirst().value<QDBusArgument>();
    Answer answer;
    PolkitWire::Details details;
    result.beginStructure();
    result >> answer.authorized >> answer.challenge >> details;
    result.endStructure();
    co_return answer;
}

std::unique_ptr<Authenticator> createSystemAuthenticator()
{
    return std::make_unique<PolkitAuthenticator>();
}
