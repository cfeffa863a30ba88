#include "address_quota.h"

#include <QTcpSocket>

#include <sys/socket.h>
#include <unistd.h>

AddressQuota::AddressQuota(int perAddress, bool spareLoopback)
    : m_perAddress(perAddress)
    , m_spareLoopback(spareLoopback)
{
}

std::optional<QHostAddress> AddressQuota::admit(qintptr descriptor)
{
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    QHostAddress address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&peer), &size) == 0)
        address.setAddress(reinterpret_cast<const sockaddr*>(&peer));
    // An IPv4 client on a dual-stack socket counts as the IPv4 address it is.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        address.setAddress(v4);
    if (capped(address) && m_open->value(address) >= m_perAddress) {
        ::close(int(descriptor));
        return std::nullopt;
    }
    return address;
}

void AddressQuota::hold(QTcpSocket& socket, const QHostAddress& address)
{
    if (!capped(address))
        return;
    ++(*m_open)[address];
    // The socket counts until it is deleted, wherever it was moved to. Not connected with the
    // listener as context: QSslServer cuts its own connections to a socket once the handshake is
    // done, and the place would never be given back.
    QObject::connect(&socket, &QObject::destroyed, [open = m_open, address] {
        const auto it = open->find(address);
        if (it != open->end() && --*it <= 0)
            open->erase(it);
    });
}

bool AddressQuota::capped(const QHostAddress& address) const
{
    return m_perAddress > 0 && !(m_spareLoopback && address.isLoopback());
}
