#include "connection_guard.h"

#include "body_allowance.h"
#include "request_framing.h"
#include "request_head.h"

#include <QTcpSocket>

namespace {

// A head longer than this is the HTTP layer's to refuse; the guard stops looking for its end.
constexpr qsizetype kHeadLimit = 64 * 1024;

} // namespace

ConnectionGuard::ConnectionGuard(QTcpSocket* socket, std::shared_ptr<const Policy> policy)
    : QObject(socket)
    , m_socket(socket)
    , m_policy(std::move(policy))
{
    // Replies go out whole; waiting to coalesce them with more data only delays them.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Connected before the HTTP layer connects its own reader, so this sees new data first.
    connect(socket, &QTcpSocket::readyRead, this, &ConnectionGuard::dataArrived);
    connect(socket, &QTcpSocket::bytesWritten, this, [this] { m_idle.start(); });
    m_idle.setSingleShot(true);
    m_idle.setInterval(m_policy->idleTimeout);
    connect(&m_idle, &QTimer::timeout, this, [this] { m_socket->abort(); });
    m_idle.start();
}

ConnectionGuard::~ConnectionGuard()
{
    if (m_policy->bodies)
        m_policy->bodies->giveBack(m_share);
}

void ConnectionGuard::requestAnswered(QTcpSocket* socket)
{
    if (auto* guard = socket->findChild<ConnectionGuard*>(QString(), Qt::FindDirectChildrenOnly))
        guard->startRequest();
}

void ConnectionGuard::startRequest()
{
    m_received = 0;
    m_head.clear();
    m_headRead = false;
    if (m_policy->bodies)
        m_policy->bodies->giveBack(m_share);
    m_share = 0;
}

void ConnectionGuard::dataArrived()
{
    m_idle.start();
    if (m_refused)
        return;
    const qint64 available = m_socket->bytesAvailable();
    if (!m_headRead)
        readHead(available);
    if (m_refused)
        return;
    m_received += available;
    if (m_received > m_policy->maxRequestBytes)
        refuse(m_policy->tooLarge, "-", "-", 413);
}

void ConnectionGuard::readHead(qint64 available)
{
    m_head += m_socket->peek(std::min<qint64>(available, kHeadLimit - m_head.size()));
    const std::optional<RequestHead> head = RequestHead::parse(m_head);
    if (!head) {
        m_headRead = m_head.size() >= kHeadLimit;
        return;
    }
    m_headRead = true;
    m_head.clear();
    // Before anything reads a body by these headers: a proxy in front may have read them otherwise,
    // and what follows would pass as a request of its own.
    if (m_policy->ambiguousFraming) {
        const QString ambiguity = RequestFraming::ambiguity(head->headers());
        if (!ambiguity.isEmpty()) {
            refuse(m_policy->ambiguousFraming(ambiguity), head->method(), head->path(), 400);
            return;
        }
    }
    if (!head->hasBody())
        return;
    // The signature covers the body, so only its headers can be asked for first; without them
    // the body could only ever be refused.
    if (!head->hasSignedRequestHeaders()) {
        refuse(m_policy->unauthorized, head->method(), head->path(), 401);
        return;
    }
    // Beyond the request limit the body is cut off anyway; an unannounced length may reach it.
    const qint64 share = std::min(head->bodyLength().value_or(m_policy->maxRequestBytes), m_policy->maxRequestBytes);
    if (m_policy->bodies && !m_policy->bodies->take(share)) {
        refuse(m_policy->busy, head->method(), head->path(), 503);
        return;
    }
    m_share = m_policy->bodies ? share : 0;
}

void ConnectionGuard::refuse(const QByteArray& reply, const QByteArray& method, const QByteArray& path, int status)
{
    m_refused = true;
    // Stop taking data in; the client hears the refusal and the connection closes.
    m_socket->setReadBufferSize(1);
    m_socket->write(reply);
    m_socket->disconnectFromHost();
    if (m_policy->refused)
        m_policy->refused(m_socket, method, path, status);
}
