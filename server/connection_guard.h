#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

class QTcpSocket;

// Watches one client connection for what the HTTP layer would otherwise take in without limit:
// a request far beyond the body limit (answered with the 413 given and closed before it fills
// memory) and a connection that stays silent (closed after the idle time).
class ConnectionGuard : public QObject
{
    Q_OBJECT

public:
    // `refused` hears of each refusal (for the log).
    using Refused = std::function<void(QTcpSocket*)>;

    ConnectionGuard(QTcpSocket* socket, qint64 maxRequestBytes, std::chrono::milliseconds idleTimeout,
                    QByteArray refusal, Refused refused);

    // A reply went out: the next request starts counting from zero.
    static void requestAnswered(QTcpSocket* socket);

private:
    void dataArrived();

    QTcpSocket* m_socket;
    qint64 m_maxRequestBytes;
    qint64 m_received = 0;
    bool m_refused = false;
    QByteArray m_refusal;
    Refused m_onRefused;
    QTimer m_idle;
};
