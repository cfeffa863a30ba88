#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslSocket>
#include <QUrl>

// One client connection that misbehaves on purpose, byte by byte: one that connects from a
// chosen loopback address and never says a word, or one that sends a request head and then a
// body of any size, a slice at a time, so that a test can send gigabytes without holding them.
class RawConnection
{
public:
    // `trusted` null: plain TCP (to a plain server, or to a TLS port that never sees a handshake).
    RawConnection(const QUrl& server, const QSslCertificate* trusted,
                  const QHostAddress& from = QHostAddress::LocalHost);
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends `head` (request line and headers, without the blank line) once the connection is up,
    // then `bodyBytes` bytes of body, of which it holds only one slice at a time.
    void send(const QByteArray& head, qint64 bodyBytes);
    // Sends up to `bodyBytes` of the body given to send(), and then stops until asked for more.
    void sendBodyUpTo(qint64 bodyBytes);

    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // The server closed the connection (or it never opened).
    bool isClosed() const { return m_closed; }
    const QByteArray& received() const { return m_received; }
    // The status of the reply, 0 before its status line arrived.
    int status() const;
    // Everything sent so far, even if not yet carried across.
    qint64 bodySent() const { return m_bodySent; }
    bool allWritten() const { return m_socket.bytesToWrite() == 0 && m_socket.encryptedBytesToWrite() == 0; }

private:
    void connected();
    void feed();

    QSslSocket m_socket;
    bool m_tls;
    bool m_ready = false;
    bool m_closed = false;
    QByteArray m_head;
    bool m_headSent = false;
    qint64 m_bodyLimit = 0;
    qint64 m_bodyTotal = 0;
    qint64 m_bodySent = 0;
    QByteArray m_received;
};
