/*
 * Drives one socket, plain or TLS, entirely from its signals, so an event loop must run for
 * anything to move. Sending only records the head and the body's limits; a single pump writes
 * them, and it is called again whenever the connection comes up, the limit changes or the socket
 * has passed bytes on.
 */
#include "raw_connection.h"

#include <QSslConfiguration>

namespace {

// What the body is made of, and how much of it may wait in the socket at once.
constexpr qint64 kSlice = 256 * 1024;

} // namespace

RawConnection::RawConnection(const QUrl& server, const QSslCertificate* trusted, const QHostAddress& from)
    : m_tls(trusted != nullptr)
{
    QObject::connect(&m_socket, &QSslSocket::readyRead, [this] { m_received += m_socket.readAll(); });
    QObject::connect(&m_socket, &QSslSocket::disconnected, [this] { m_closed = true; });
    // A failed connection attempt emits no disconnected signal, so it is marked closed here; an
    // error on a socket that is still connected is not.
    QObject::connect(&m_socket, &QSslSocket::errorOccurred, [this] {
        if (m_socket.state() != QAbstractSocket::ConnectedState)
            m_closed = true;
    });
    QObject::connect(&m_socket, &QSslSocket::bytesWritten, [this] { feed(); });
    QObject::connect(&m_socket, &QSslSocket::encryptedBytesWritten, [this] { feed(); });
    // Loopback reaches the server from any 127.x address; each stands for another client.
    m_socket.bind(from);
    if (m_tls) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Replaces the system's authorities, so only the given certificate is trusted.
        tls.setCaCertificates({*trusted});
        m_socket.setSslConfiguration(tls);
        QObject::connect(&m_socket, &QSslSocket::encrypted, [this] { connected(); });
        m_socket.connectToHostEncrypted(server.host(), quint16(server.port()));
    } else {
        QObject::connect(&m_socket, &QSslSocket::connected, [this] { connected(); });
        m_socket.connectToHost(server.host(), quint16(server.port()));
    }
}

void RawConnection::send(const QByteArray& head, qint64 bodyBytes)
{
    m_head = head + "\r\n\r\n";
    m_bodyTotal = bodyBytes;
    m_bodyLimit = bodyBytes;
    feed();
}

void RawConnection::sendBodyUpTo(qint64 bodyBytes)
{
    m_bodyLimit = std::min(bodyBytes, m_bodyTotal);
    feed();
}

int RawConnection::status() const
{
    // The prefix takes 9 bytes and the code 3, so 12 bytes are enough to read it.
    if (!m_received.startsWith("HTTP/1.1 ") || m_received.size() < 12)
        return 0;
    return m_received.mid(9, 3).toInt();
}

void RawConnection::connected()
{
    m_ready = true;
    feed();
}

void RawConnection::feed()
{
    if (!m_ready || m_closed || m_head.isEmpty())
        return;
    if (!m_headSent) {
        m_socket.write(m_head);
        m_headSent = true;
    }
    static const QByteArray slice(kSlice, 'x');
    // With a limit of 600000, the body goes out as 262144, 262144 and 75712 bytes, each written
    // only once fewer than 262144 are waiting.
    while (m_bodySent < m_bodyLimit && m_socket.bytesToWrite() + m_socket.encryptedBytesToWrite() < kSlice) {
        const qint64 size = std::min(kSlice, m_bodyLimit - m_bodySent);
        m_socket.write(slice.left(size));
        m_bodySent += size;
    }
}
