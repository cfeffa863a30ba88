#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <memory>
#include <optional>

class QTcpSocket;

// The connections each client address holds open, and the cap on them: one address that opens
// hundreds of connections and leaves them silent takes up the places of everyone else's.
class AddressQuota
{
public:
    // `perAddress` 0: no cap. Behind a reverse proxy every client arrives from loopback, so
    // loopback may be spared the cap (`spareLoopback`).
    AddressQuota(int perAddress, bool spareLoopback);

    // The peer of a connection just accepted, when it may stay; nullopt when its address already
    // holds its cap, and the descriptor is then closed.
    std::optional<QHostAddress> admit(qintptr descriptor);
    // Counts the connection the listener has just made of an admitted descriptor against
    // `address` until its socket is gone.
    void hold(QTcpSocket& socket, const QHostAddress& address);

private:
    bool capped(const QHostAddress& address) const;

    int m_perAddress;
    bool m_spareLoopback;
    // Shared with the sockets' farewells, which may come after the listener is gone.
    std::shared_ptr<QHash<QHostAddress, int>> m_open = std::make_shared<QHash<QHostAddress, int>>();
};
