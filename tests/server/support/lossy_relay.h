#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

#include <memory>
#include <vector>

class QTcpSocket;

// A plain byte relay on a loopback port of its own, in front of the test's server, that can lose
// the server's answer to a request: the request reaches the server, which carries it out and
// starts answering, and at the answer's first bytes the relay closes the client's connection, so
// the client sees a network failure after the server has done the work. The network then stays
// down (new connections are closed at once) until the test heals it: the HTTP client resends a
// request whose connection closed before the answer, and the server would refuse the copy of a
// signature it has seen, which is no longer a lost reply.
//
// The client's TLS passes through untouched; the relay only follows the record headers of what the
// server sends. The answer is the first application-data record after the relay was told to lose
// it, whichever connection it comes on. That is exact with TLS 1.2, where handshake and session
// tickets travel in handshake records; in TLS 1.3 the end of the handshake and the tickets are
// application-data records too, so a client of this relay must speak TLS 1.2 (see
// useTls12ForClients()).
class LossyRelay : public QObject
{
public:
    explicit LossyRelay(const QUrl& server);
    ~LossyRelay() override;

    // Listens on 127.0.0.1; false when no port could be had.
    bool listen();
    // The server's address with the relay's port: the server's certificate still fits it.
    QUrl url() const;

    // The next answer the server gives is lost, and the network goes down with it.
    void loseNextReply() { m_loseNext = true; }
    // The network works again, and an order to lose a reply that no answer met is forgotten.
    void heal()
    {
        m_loseNext = false;
        m_down = false;
    }
    // Answers lost so far.
    int lostReplies() const { return m_lost; }
    // Connections on which the server chose TLS 1.3: on those the relay cannot tell the answer.
    int tls13Connections() const { return m_tls13Connections; }

    // Makes TLS 1.2 the version this process's clients speak (the default SSL configuration).
    static void useTls12ForClients();

private:
    struct Link;
    void accept();
    void fromClient(Link& link);
    void fromServer(Link& link);
    void close(Link& link);
    // Where in `bytes`, the next part of the server's stream, the header of its first application
    // data record ends (-1: none there); follows the records across calls.
    static qsizetype applicationDataStart(Link& link, const QByteArray& bytes);

    QUrl m_server;
    QTcpServer m_listener;
    std::vector<std::unique_ptr<Link>> m_links;
    bool m_loseNext = false;
    bool m_down = false;
    int m_lost = 0;
    int m_tls13Connections = 0;
};
