#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class BodyAllowance;
class QTcpSocket;

// Watches one client connection for what the HTTP layer would otherwise take in without limit.
// The HTTP layer reads a whole body before it routes the request, so this reads each request's
// head first, as it arrives: a body without the headers of a signed request is refused (401) and
// one that does not fit in the allowance of bodies in flight is refused (503), both before the
// body is read in. A request far beyond the body limit is still cut off (413) as it grows, and a
// connection that stays silent is closed after the idle time. Each refusal closes the connection.
class ConnectionGuard : public QObject
{
    Q_OBJECT

public:
    // What every connection of a listener is held to; shared by their guards.
    struct Policy
    {
        qint64 maxRequestBytes = 0; // head and body
        std::chrono::milliseconds idleTimeout{};
        BodyAllowance* bodies = nullptr; // null: no cap across connections
        // The whole replies, status line to body, of each refusal.
        QByteArray tooLarge;
        QByteArray unauthorized;
        QByteArray busy;
        // The whole reply to a request whose headers leave its body's end open to two readings,
        // given why.
        std::function<QByteArray(const QString& ambiguity)> ambiguousFraming;
        // Hears of each refusal (for the log), with the method and path when the head was read.
        std::function<void(QTcpSocket*, const QByteArray& method, const QByteArray& path, int status)> refused;
    };

    ConnectionGuard(QTcpSocket* socket, std::shared_ptr<const Policy> policy);
    ~ConnectionGuard() override;

    // A reply went out: the next request starts counting from zero.
    static void requestAnswered(QTcpSocket* socket);

private:
    void dataArrived();
    void readHead(qint64 available);
    void refuse(const QByteArray& reply, const QByteArray& method, const QByteArray& path, int status);
    void startRequest();

    QTcpSocket* m_socket;
    std::shared_ptr<const Policy> m_policy;
    qint64 m_received = 0;
    QByteArray m_head;
    bool m_headRead = false;
    // This request's share of the bodies in flight.
    qint64 m_share = 0;
    bool m_refused = false;
    QTimer m_idle;
};
