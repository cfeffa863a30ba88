#include "vault_http_server.h"

#include "address_quota.h"
#include "api_request.h"
#include "body_allowance.h"
#include "connection_guard.h"
#include "guarded_listener.h"
#include "protocol/api_protocol.h"
#include "protocol/errors.h"
#include "request_framing.h"
#include "request_log.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Request headers beyond the body: the HTTP layer itself limits the header block.
constexpr qint64 kHeaderAllowance = 64 * 1024;
constexpr auto kHealthPath = "/vazuzizadaz/api/health";
// Connections accepted but not yet taken by the HTTP layer, those still in their TLS handshake
// included. Qt's 30 let a few dozen silent connections stop the server from accepting anyone.
constexpr int kMaxPendingConnections = 1024;

QSslConfiguration tlsConfiguration(const VaultHttpServer::Settings& settings)
{
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(settings.certificatePath, QSsl::Pem);
    if (chain.isEmpty())
        throw AppError(u"no PEM certificate in %1"_s.arg(settings.certificatePath));
    QFile keyFile(settings.keyPath);
    if (!keyFile.open(QIODevice::ReadOnly))
        throw AppError(u"cannot read the key %1: %2"_s.arg(settings.keyPath, keyFile.errorString()));
    const QByteArray pem = keyFile.readAll();
    QSslKey key;
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey, settings.keyPassphrase);
        if (!key.isNull())
            break;
    }
    if (key.isNull())
        throw AppError(u"no usable PEM private key in %1"_s.arg(settings.keyPath));

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Session tickets stay on (Qt's default); the connections share one context for them. Qt's
    // own session sharing is a client's: it would hand each new server connection the session of
    // the one before, which a server has no use for.
    configuration.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
    configuration.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
    return configuration;
}

QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    default:
        return "OTHER";
    }
}

// A refusal the connection guard sends itself, before the HTTP layer has a request to answer.
QByteArray rawRefusal(const QByteArray& statusLine, const ApiResult& result, const QByteArray& extraHeaders = {})
{
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: " + result.contentType +
           "\r\nContent-Length: " + QByteArray::number(result.body.size()) + "\r\n" + extraHeaders +
           "Connection: close\r\n\r\n" + result.body;
}

// A connection closed after an ambiguous request may still hold the bytes that followed it, which
// the HTTP layer reads as further requests: they are never served.
bool connectionClosing(const QHttpServerResponder& responder)
{
    const QTcpSocket* socket = responder.socket();
    return !socket || socket->state() != QAbstractSocket::ConnectedState;
}

// Answers a request whose body could end in more than one place with a 400 and closes its
// connection, so that nothing after it on the connection is read as a request; false when the
// request is clear.
bool refusedForFraming(const QHttpServerRequest& request, QHttpServerResponder& responder)
{
    const QString ambiguity = RequestFraming::ambiguity(request.headers());
    if (ambiguity.isEmpty())
        return false;
    const ApiResult result = ApiResult::error(400, ApiProtocol::kInvalidRequest, ambiguity);
    responder.write(result.body, {{"Content-Type", result.contentType}, {"Connection", "close"}},
                    QHttpServerResponder::StatusCode::BadRequest);
    if (QTcpSocket* socket = responder.socket()) {
        socket->setReadBufferSize(1);
        socket->disconnectFromHost();
    }
    return true;
}

} // namespace

VaultHttpServer::VaultHttpServer(ApiHandler& handler, RequestLog& log, Settings settings, QObject* parent)
    : QObject(parent)
    , m_handler(handler)
    , m_log(log)
    , m_settings(std::move(settings))
    , m_bodies(std::make_unique<BodyAllowance>(m_settings.maxBodiesInFlight))
{
    m_pool.setMaxThreadCount(std::max(1, m_settings.workers));
    // Workers keep their database connections for the life of the server.
    m_pool.setExpiryTimeout(-1);

    const auto route = [this](const char* path, QHttpServerRequest::Method method, ApiHandler::Endpoint endpoint) {
        m_http.route(QString::fromLatin1(path), method,
                     [this, endpoint](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                         serve(endpoint, request, std::move(responder));
                     });
    };
    route(ApiProtocol::kSetupInfoPath, QHttpServerRequest::Method::Get, ApiHandler::Endpoint::SetupInfo);
    route(ApiProtocol::kRegisterDevicePath, QHttpServerRequest::Method::Post, ApiHandler::Endpoint::RegisterDevice);
    route(ApiProtocol::kSyncPath, QHttpServerRequest::Method::Post, ApiHandler::Endpoint::Sync);
    route(ApiProtocol::kKeyMoveUploadPath, QHttpServerRequest::Method::Post, ApiHandler::Endpoint::KeyMoveUpload);
    route(ApiProtocol::kKeyMoveCommitPath, QHttpServerRequest::Method::Post, ApiHandler::Endpoint::KeyMoveCommit);
    route(kHealthPath, QHttpServerRequest::Method::Get, ApiHandler::Endpoint::Health);
    m_http.setMissingHandler([this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        if (connectionClosing(responder))
            return;
        auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
        const QPointer<QTcpSocket> socket = held->socket();
        if (!takeRequest(socket, held))
            return;
        if (refusedForFraming(request, *held)) {
            m_log.request(methodName(request.method()), request.url().path(), 400, 0, {}, clientAddress(request));
        } else {
            const ApiResult result = ApiResult::error(404, ApiProtocol::kInvalidRequest, u"No such endpoint"_s);
            held->write(result.body, {{"Content-Type", result.contentType}},
                        QHttpServerResponder::StatusCode::NotFound);
            ConnectionGuard::requestAnswered(socket);
            m_log.request(methodName(request.method()), request.url().path(), 404, 0, {}, clientAddress(request));
        }
        answered(socket);
    });

    m_housekeeping.setInterval(m_settings.housekeepingInterval);
    connect(&m_housekeeping, &QTimer::timeout, this,
            [this] { (void)QtConcurrent::run(&m_pool, [this] { m_handler.housekeeping(); }); });
}

VaultHttpServer::~VaultHttpServer()
{
    m_housekeeping.stop();
    m_pool.waitForDone();
}

QUrl VaultHttpServer::listen()
{
    const bool tls = !m_settings.certificatePath.isEmpty() || !m_settings.keyPath.isEmpty();
    if (tls && (m_settings.certificatePath.isEmpty() || m_settings.keyPath.isEmpty()))
        throw AppError(u"TLS needs both a certificate and a key"_s);
    if (!tls && !m_settings.address.isLoopback())
        throw AppError(u"without a certificate and key the server speaks plain HTTP, which it only does on a "
                       "loopback address (behind a TLS reverse proxy); give --cert and --key to listen on %1"_s.arg(
                           m_settings.address.toString()));

    const ApiResult tooLarge = ApiResult::error(
        413, ApiProtocol::kInvalidRequest,
        u"The request body is larger than the limit of %1 bytes"_s.arg(m_handler.settings().maxBodyBytes));
    auto policy = std::make_shared<ConnectionGuard::Policy>();
    policy->maxRequestBytes = m_handler.settings().maxBodyBytes + kHeaderAllowance;
    policy->idleTimeout = m_settings.idleTimeout;
    policy->bodies = m_bodies.get();
    policy->tooLarge = rawRefusal("413 Payload Too Large", tooLarge);
    policy->unauthorized = rawRefusal(
        "401 Unauthorized", ApiResult::error(401, ApiProtocol::kInvalidToken,
                                             u"A request with a body needs the auth-token, x-request-timestamp and "
                                             "x-request-signature headers"_s));
    policy->busy = rawRefusal("503 Service Unavailable",
                              ApiResult::error(503, ApiProtocol::kUnexpected,
                                               u"The server is taking in too many request bodies; try again shortly"_s),
                              "Retry-After: 5\r\n");
    policy->ambiguousFraming = [](const QString& ambiguity) {
        return rawRefusal("400 Bad Request", ApiResult::error(400, ApiProtocol::kInvalidRequest, ambiguity));
    };
    // A request cut off before its head was read is logged with "-" for what is not known.
    policy->refused = [this](QTcpSocket* socket, const QByteArray& method, const QByteArray& path, int status) {
        // The path comes straight off the wire: logged in its encoded form, which holds no control characters.
        const QString loggedPath = path == "-" ? u"-"_s : QUrl::fromEncoded(path).path(QUrl::FullyEncoded).left(200);
        m_log.request(method.left(16), loggedPath, status, 0, {}, socket->peerAddress().toString());
    };
    const AddressQuota quota(m_settings.connectionsPerAddress, !m_settings.clientAddressHeader.isEmpty());
    QTcpServer* listener = nullptr;
    if (tls) {
        auto* server = new GuardedListener<QSslServer>(policy, quota);
        server->setSslConfiguration(tlsConfiguration(m_settings));
        server->setHandshakeTimeout(int(m_settings.handshakeTimeout.count()));
        server->shareTlsSessions(m_settings.tlsSessionKeyLifetime);
        m_replaceTls = [server](const QSslConfiguration& configuration) {
            server->replaceTlsConfiguration(configuration);
        };
        listener = server;
    } else {
        listener = new GuardedListener<QTcpServer>(policy, quota);
    }
    listener->setMaxPendingConnections(kMaxPendingConnections);
    listener->setListenBacklogSize(kMaxPendingConnections);
    if (!listener->listen(m_settings.address, m_settings.port)) {
        const QString reason = listener->errorString();
        m_replaceTls = nullptr;
        delete listener;
        throw AppError(
            u"cannot listen on %1 port %2: %3"_s.arg(m_settings.address.toString()).arg(m_settings.port).arg(reason));
    }
    m_http.bind(listener);
    m_housekeeping.start();

    QUrl url;
    url.setScheme(tls ? u"https"_s : u"http"_s);
    url.setHost(m_settings.address.toString());
    url.setPort(listener->serverPort());
    return url;
}

QString VaultHttpServer::clientAddress(const QHttpServerRequest& request) const
{
    const QHostAddress peer = request.remoteAddress();
    if (!m_settings.clientAddressHeader.isEmpty() && peer.isLoopback()) {
        // The proxy appends the address it saw last; earlier entries are the client's to invent.
        const QByteArray forwarded = request.value(m_settings.clientAddressHeader);
        const QByteArray last = forwarded.split(',').last().trimmed();
        if (!last.isEmpty())
            return QString::fromLatin1(last);
    }
    return peer.toString();
}

bool VaultHttpServer::takeRequest(QTcpSocket* socket, std::shared_ptr<QHttpServerResponder> responder)
{
    auto found = m_lines.find(socket);
    if (found == m_lines.end()) {
        found = m_lines.insert(socket, {});
        connect(socket, &QObject::destroyed, this, [this, socket] { m_lines.remove(socket); });
    }
    if (!found->busy) {
        found->busy = true;
        return true;
    }
    // A request sent before the reply to the one ahead of it (HTTP/1.1 pipelining). The HTTP
    // layer reads such requests into one shared state, so they cannot be answered reliably: the
    // one ahead gets its reply, then the connection closes, and the client sends the rest again,
    // as HTTP/1.1 clients that pipeline must. Nothing is read or answered meanwhile.
    found->closeWhenAnswered = true;
    found->unanswered.push_back(std::move(responder));
    socket->setReadBufferSize(1);
    return false;
}

void VaultHttpServer::answered(const QPointer<QTcpSocket>& socket)
{
    // A connection that has gone took its line with it (and its address may be another's now).
    if (!socket)
        return;
    const auto found = m_lines.find(socket.data());
    if (found == m_lines.end())
        return;
    found->busy = false;
    if (found->closeWhenAnswered)
        socket->disconnectFromHost();
}

void VaultHttpServer::serve(ApiHandler::Endpoint endpoint, const QHttpServerRequest& request,
                            QHttpServerResponder&& responder)
{
    if (connectionClosing(responder))
        return;
    // The responder and its socket stay on this thread; the reply comes back to it. A client
    // that hangs up meanwhile takes its socket with it, and the reply is dropped.
    auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
    const QPointer<QTcpSocket> socket = held->socket();
    if (!takeRequest(socket, held))
        return;
    if (refusedForFraming(request, *held)) {
        m_log.request(methodName(request.method()), request.url().path(), 400, 0, {}, clientAddress(request));
        answered(socket);
        return;
    }
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    ApiRequest copy;
    copy.method = methodName(request.method());
    copy.path = request.url().path();
    copy.headers = request.headers();
    copy.body = request.body();
    copy.clientAddress = clientAddress(request);

    QtConcurrent::run(&m_pool, [this, endpoint, copy] {
        return m_handler.handle(endpoint, copy);
    }).then(this, [this, held, socket, timer, copy](const ApiResult& result) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            ConnectionGuard::requestAnswered(socket);
            QHttpServerResponder::HeaderList headers{{"Content-Type", result.contentType}};
            if (result.headers.isEmpty()) {
                held->write(result.body, headers, QHttpServerResponder::StatusCode(result.status));
            } else {
                held->writeStatusLine(QHttpServerResponder::StatusCode(result.status));
                held->writeHeader("Content-Type", result.contentType);
                for (const auto& [name, value] : result.headers)
                    held->writeHeader(name, value);
                held->writeHeader("Content-Length", QByteArray::number(result.body.size()));
                held->writeBody(result.body);
            }
        }
        m_log.request(copy.method, copy.path, result.status, double(timer->nsecsElapsed()) / 1e6,
                      QString::fromUtf8(copy.header(ApiProtocol::kHeaderDeviceId)), copy.clientAddress);
        answered(socket);
    });
}

bool VaultHttpServer::reloadTls()
{
    if (!m_replaceTls) {
        m_log.note(u"no TLS certificate and key to read again: this server speaks plain HTTP"_s);
        return false;
    }
    try {
        m_replaceTls(tlsConfiguration(m_settings));
    } catch (const AppError& error) {
        m_log.note(u"TLS certificate and key not read again, the ones in use stay: "_s + error.message());
        return false;
    }
    m_log.note(u"TLS certificate and key read again from %1 and %2; new connections use them"_s.arg(
        m_settings.certificatePath, m_settings.keyPath));
    return true;
}
