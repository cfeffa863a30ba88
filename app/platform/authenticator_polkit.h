#pragma once

#include "platform/authenticator.h"

#include <QDBusConnection>

#include <chrono>
#include <optional>

// The system authenticator on Linux: polkit asks the session's authentication agent to have the
// user prove who they are (auth_self) for an action of our own, installed with the program.
//
// isSupported is true when the polkit authority answers for that action with "yes" or "after
// authentication"; no system bus, no authority, an action that is not installed, or a session
// where the action is refused all give false. Every call is bounded by a timeout.
class PolkitAuthenticator final : public Authenticator
{
public:
    // Must match the action in data/polkit/org.vazuzizadaz.desktop.policy.
    static constexpr auto kActionId = "org.vazuzizadaz.desktop.confirm-identity";

    struct Timeouts
    {
        // Answering whether we may ask; generous enough for the bus to start polkitd on demand.
        std::chrono::milliseconds probe = std::chrono::seconds(5);
        // The person in front of the agent's dialog; after this the request is withdrawn.
        std::chrono::milliseconds verification = std::chrono::minutes(5);
    };

    // Uses the system bus, connected at first use.
    PolkitAuthenticator();
    // Uses `bus` as the system bus (tests run a private authority on a bus of their own).
    PolkitAuthenticator(QDBusConnection bus, Timeouts timeouts);

    QCoro::Task<bool> isSupported() override;
    // polkit shows the message of our action: it accepts no text from an unprivileged caller, so
    // `reason` does not reach the dialog.
    QCoro::Task<bool> authenticate(QString reason) override;

private:
    struct Answer
    {
        bool authorized = false;
        bool challenge = false; // authorized after the user authenticates
    };

    QCoro::Task<std::optional<Answer>> checkAuthorization(unsigned flags, std::chrono::milliseconds timeout,
                                                          QString cancellationId);
    QDBusConnection bus();

    std::optional<QDBusConnection> m_bus;
    Timeouts m_timeouts;
};
