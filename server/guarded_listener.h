#pragma once

#include "connection_guard.h"

#include <QTcpSocket>

#include <chrono>

// A listening socket (plain or TLS) that puts a ConnectionGuard on every connection it hands to
// the HTTP server.
template <typename Listener> class GuardedListener : public Listener
{
public:
    GuardedListener(qint64 maxRequestBytes, std::chrono::milliseconds idleTimeout, QByteArray refusal,
                    ConnectionGuard::Refused refused, QObject* parent = nullptr)
        : Listener(parent)
        , m_maxRequestBytes(maxRequestBytes)
        , m_idleTimeout(idleTimeout)
        , m_refusal(std::move(refusal))
        , m_refused(std::move(refused))
    {
    }

    QTcpSocket* nextPendingConnection() override
    {
        QTcpSocket* socket = Listener::nextPendingConnection();
        if (socket)
            new ConnectionGuard(socket, m_maxRequestBytes, m_idleTimeout, m_refusal, m_refused);
        return socket;
    }

private:
    qint64 m_maxRequestBytes;
    std::chrono::milliseconds m_idleTimeout;
    QByteArray m_refusal;
    ConnectionGuard::Refused m_refused;
};
