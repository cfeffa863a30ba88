#pragma once

#include "address_quota.h"
#include "connection_guard.h"

#include <QTcpSocket>

#include <memory>

// A listening socket (plain or TLS) that caps the connections of each client address and puts
// a ConnectionGuard on every connection it hands to the HTTP server.
template <typename Listener> class GuardedListener : public Listener
{
public:
    GuardedListener(std::shared_ptr<const ConnectionGuard::Policy> policy, AddressQuota quota,
                    QObject* parent = nullptr)
        : Listener(parent)
        , m_policy(std::move(policy))
        , m_quota(std::move(quota))
    {
    }

    QTcpSocket* nextPendingConnection() override
    {
        QTcpSocket* socket = Listener::nextPendingConnection();
        if (socket)
            new ConnectionGuard(socket, m_policy);
        return socket;
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // Turned away before a socket or a TLS handshake is spent on it.
        const std::optional<QHostAddress> address = m_quota.admit(descriptor);
        if (!address)
            return;
        Listener::incomingConnection(descriptor);
        m_quota.hold(*this, descriptor, *address);
    }

private:
    std::shared_ptr<const ConnectionGuard::Policy> m_policy;
    AddressQuota m_quota;
};
