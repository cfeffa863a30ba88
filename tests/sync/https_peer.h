#pragma once

#include "context/app_context.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>
#include <utility>

class QSslSocket;

// The cloud as a test sees it: an HTTPS server on 127.0.0.1 that records each request byte for
// byte and answers with what the test chose. Its certificate is made at run time with the
// openssl command and signed by a throwaway authority that the client trusts through the
// context's certificate path. Like the sync server, it lets a client resume the TLS session it
// was handed on an earlier connection.
class HttpsPeer : public QObject
{
public:
    using Header = std::pair<QByteArray, QByteArray>;

    struct Request
    {
        QByteArray method;
        QByteArray target;
        QList<Header> headers; // names exactly as they arrived
        QByteArray body;
        QByteArray header(const QByteArray& lowerCaseName) const;
        QList<QByteArray> headerNames() const;
    };

    struct Reply
    {
        int status = 200;
        QByteArray contentType = "application/json"; // empty: no Content-Type header
        QByteArray body = "{}";
        QList<Header> extraHeaders;
        enum class Silence { None, Entirely, AfterHeaders } silence = Silence::None;
    };

    HttpsPeer();
    ~HttpsPeer() override;

    QUrl baseUrl() const;
    QString caCertificatePath() const;
    // Points a test context at this peer.
    std::function<void(AppContext::Services&)> contextAdjuster(Clock* clock = nullptr) const;

    // Answers every request with `reply`, or asks `handler` when one is set.
    Reply reply;
    std::function<Reply(const Request&)> handler;
    QList<Request> requests;
    // Keeps each connection open after a reply, as the sync server does; otherwise a reply
    // says "Connection: close" and the connection ends with it.
    bool keepAlive = false;
    // One entry per connection, in the order their handshakes finished: whether the client
    // resumed a session.
    QList<bool> handshakes;
    // Connections that have ended, whichever side ended them.
    int endedConnections = 0;

private:
    class Listener;

    void serve(QSslSocket* socket);
    void answer(QSslSocket* socket, const Request& request);

    QTemporaryDir m_dir;
    std::unique_ptr<Listener> m_server;
};

// Runs the openssl command; fails the calling test when it does not succeed.
bool runOpenssl(const QStringList& arguments, const QByteArray& input = {}, QByteArray* output = nullptr);
