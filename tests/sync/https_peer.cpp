/*
 * Runs a small HTTPS server on loopback, with a certificate authority and a server certificate
 * made by the openssl tool at construction. The listener lends each new socket a shared TLS
 * context; once a connection is pending, the peer adopts it, notes whether it resumed a session
 * and starts to serve it. Serving gathers bytes until a whole request is there, records it, and
 * answers with what the handler or the fixed reply says. All of this is driven by signals, so the
 * event loop must run while a client waits.
 */
#include "https_peer.h"

#include "guarded_listener.h"
#include "shared_tls_context.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTest>

#include <chrono>

// Whether a connection resumed a session is known only to Qt's private side of the socket.
// Those headers say `emit`, a keyword this project builds without.
#define emit
#include <QtNetwork/private/qsslsocket_p.h>
#undef emit

// Lends its connections one TLS context, as the sync server's listener does.
class HttpsPeer::Listener : public QSslServer
{
public:
    SharedTlsContext sessions{std::chrono::hours(1)};

protected:
    // The base class makes the socket from the descriptor, so it can be looked up only after that
    // call. The context is lent at once, before control returns to the event loop.
    void incomingConnection(qintptr descriptor) override
    {
        QSslServer::incomingConnection(descriptor);
        if (auto* socket = qobject_cast<QSslSocket*>(newestSocket(*this, descriptor)))
            sessions.lend(socket);
    }
};

// True only when openssl started, ended within 30 seconds and exited normally with code 0. The
// output is optional and is left untouched on failure.
bool runOpenssl(const QStringList& arguments, const QByteArray& input, QByteArray* output)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted())
        return false;
    process.write(input);
    // Closing the channel gives openssl the end of its input; a command that reads standard input
    // would otherwise wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << "openssl" << arguments.join(u' ') << "failed:" << process.readAllStandardError();
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

// The argument must already be in lower case: "host" finds "Host", but "Host" finds nothing. With
// repeated headers the first wins, and a missing header looks the same as an empty one.
QByteArray HttpsPeer::Request::header(const QByteArray& lowerCaseName) const
{
    for (const auto& [name, value] : headers) {
        if (name.toLower() == lowerCaseName)
            return value;
    }
    return {};
}

// Names keep the order, spelling and repeats they arrived with, so a test can check exactly what
// was sent.
QList<QByteArray> HttpsPeer::Request::headerNames() const
{
    QList<QByteArray> names;
    for (const auto& header : headers)
        names.append(header.first);
    return names;
}

HttpsPeer::HttpsPeer()
    : m_server(std::make_unique<Listener>())
{
    const QDir dir(m_dir.path());
    const auto file = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
    QFile extensions(file("server.ext"));
    if (!extensions.open(QIODevice::WriteOnly) ||
        extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n") < 0)
        qFatal("cannot write the certificate extensions");
    // Closing flushes the text to disk before openssl reads the file.
    extensions.close();

    const QString ecKey = QStringLiteral("ec");
    const QString curve = QStringLiteral("ec_paramgen_curve:P-256");
    // The order matters, as the last step reads files from the first two: a self-signed authority,
    // then a server key with its signing request, then the certificate the authority signs from
    // it. The && stops at the first failure. With -nodes the keys are stored unencrypted, so
    // nothing asks for a passphrase.
    const bool made =
        runOpenssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), ecKey,
                    QStringLiteral("-pkeyopt"), curve, QStringLiteral("-nodes"), QStringLiteral("-days"),
                    QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=Vazuzi Test CA"),
                    QStringLiteral("-keyout"), file("ca.key"), QStringLiteral("-out"), file("ca.pem")}) &&
        runOpenssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), ecKey,
                    QStringLiteral("-pkeyopt"), curve, QStringLiteral("-nodes"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"), file("server.key"),
                    QStringLiteral("-out"), file("server.csr")}) &&
        runOpenssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), file("server.csr"),
                    QStringLiteral("-CA"), file("ca.pem"), QStringLiteral("-CAkey"), file("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), file("server.ext"), QStringLiteral("-out"), file("server.pem")});
    if (!made)
        qFatal("cannot make the test certificates with openssl");

    QFile certificateFile(file("server.pem"));
    QFile keyFile(file("server.key"));
    if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        qFatal("cannot read the test certificate");
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(&certificateFile, QSsl::Pem));
    configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
    // The server asks clients for no certificate; they still verify the server's own.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
    m_server->setSslConfiguration(configuration);

    connect(m_server.get(), &QSslServer::pendingConnectionAvailable, this, [this] {
        // One signal may find several connections waiting, so the queue is emptied each time.
        while (m_server->hasPendingConnections()) {
            if (auto* socket = qobject_cast<QSslSocket*>(m_server->nextPendingConnection())) {
                m_server->sessions.adopt(socket);
                // One entry per accepted connection, in order, true when its handshake resumed an
                // earlier session.
                handshakes.append(
                    static_cast<QSslSocketPrivate*>(QObjectPrivate::get(socket))->configuration.peerSessionShared);
                serve(socket);
            }
        }
    });
    // Port 0 lets the system pick a free one, which baseUrl reads back, so several peers can run
    // at once.
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        qFatal("cannot listen on 127.0.0.1");
}

HttpsPeer::~HttpsPeer()
{
    m_server->close();
}

QUrl HttpsPeer::baseUrl() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_server->serverPort()));
}

QString HttpsPeer::caCertificatePath() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral("ca.pem"));
}

std::function<void(AppContext::Services&)> HttpsPeer::contextAdjuster(Clock* clock) const
{
    // The address and path are captured by value, so the function does not touch the peer later,
    // but the server and the certificate file last only as long as the peer does. A null clock
    // leaves the one already in the services.
    return [url = baseUrl(), ca = caCertificatePath(), clock](AppContext::Services& services) {
        services.apiBaseUrl = url;
        services.apiCaCertificatePath = ca;
        if (clock)
            services.clock = clock;
    };
}

void HttpsPeer::serve(QSslSocket* socket)
{
    socket->setParent(this);
    // The buffer belongs to this connection and lives as long as the lambda that captures it, so a
    // request can arrive over several reads.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::disconnected, this, [this] { ++endedConnections; });
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        Request request;
        // Splitting at '\n' leaves a '\r' on the lines, which is trimmed here and chopped from the
        // headers below. "GET /a HTTP/1.1" gives the method "GET" and the target "/a".
        const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
            const qsizetype colon = line.indexOf(':');
            // Only the separator's white space goes: a token's own trailing space must show.
            QByteArray value = line.mid(colon + 1);
            while (value.startsWith(' ') || value.startsWith('\t'))
                value.remove(0, 1);
            const Header header{line.left(colon), value};
            if (header.first.toLower() == "content-length")
                contentLength = header.second.toLongLong();
            request.headers.append(header);
        }
        // The 4 is the blank line that ends the headers: with headerEnd 50 and a body of 10, 64
        // bytes are needed. Until then nothing is recorded, and the next read parses the headers
        // again from the start.
        if (buffer->size() < headerEnd + 4 + contentLength)
            return;
        request.body = buffer->mid(headerEnd + 4, contentLength);
        buffer->clear();
        // The request is recorded before it is answered, so it shows up even when the reply is
        // silence.
        requests.append(request);
        answer(socket, request);
    });
}

void HttpsPeer::answer(QSslSocket* socket, const Request& request)
{
    // A handler, when set, takes precedence over the fixed reply.
    const Reply chosen = handler ? handler(request) : reply;
    if (chosen.silence == Reply::Silence::Entirely)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(chosen.status) + " Status\r\n";
    if (!chosen.contentType.isEmpty())
        head += "Content-Type: " + chosen.contentType + "\r\n";
    for (const auto& [name, value] : chosen.extraHeaders)
        head += name + ": " + value + "\r\n";
    // The length is that of the whole body even when only part of it is sent. After the headers, a
    // body of 500 bytes is announced as 500 but just one byte follows, so the client keeps waiting
    // on an open connection.
    head += "Content-Length: " + QByteArray::number(chosen.body.size()) + "\r\n";
    if (chosen.silence == Reply::Silence::AfterHeaders) {
        socket->write(head + "\r\n" + chosen.body.left(1));
        return;
    }
    if (keepAlive) {
        socket->write(head + "\r\n" + chosen.body);
        return;
    }
    socket->write(head + "Connection: close\r\n\r\n" + chosen.body);
    connect(socket, &QSslSocket::encryptedBytesWritten, socket, [socket] {
        // The signal can come after each part of a long reply, so the connection closes once
        // neither plain nor encrypted bytes are left to send.
        if (socket->bytesToWrite() == 0 && socket->encryptedBytesToWrite() == 0)
            socket->disconnectFromHost();
    });
}
