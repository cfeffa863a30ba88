#include "connection_guard.h"

#include <QTcpSocket>

ConnectionGuard::ConnectionGuard(QTcpSocket* socket, qint64 maxRequestBytes, std::chrono::milliseconds idleTimeout,
                                 QByteArray refusal, Refused refused)
    : QObject(socket)
    , m_socket(socket)
    , m_maxRequestBytes(maxRequestBytes)
    , m_refusal(std::move(refusal))
    , m_onRefused(std::move(refused))
{
    // Replies go out whole; waiting to coalesce them with more data only delays them.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Connected before the HTTP layer connects its own reader, so this sees new data first.
    connect(socket, &QTcpSocket::readyRead, this, &ConnectionGuard::dataArrived);
    connect(socket, &QTcpSocket::bytesWritten, this, [this] { m_idle.start(); });
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleTimeout);
    connect(&m_idle, &QTimer::timeout, this, [this] { m_socket->abort(); });
    m_idle.start();
}

void ConnectionGuard::requestAnswered(QTcpSocket* socket)
{
    if (auto* guard = socket->findChild<ConnectionGuard*>(QString(), Qt::FindDirectChildrenOnly))
        guard->m_received = 0;
}

void ConnectionGuard::dataArrived()
{
    m_idle.start();
    if (m_refused)
        return;
    m_received += m_socket->bytesAvailable();
    if (m_received <= m_maxRequestBytes)
        return;
    m_refused = true;
    // Stop taking data in; the client hears the refusal and the connection closes.
    m_socket->setReadBufferSize(1);
    m_socket->write(m_refusal);
    m_socket->disconnectFromHost();
    if (m_onRefused)
        m_onRefused(m_socket);
}
