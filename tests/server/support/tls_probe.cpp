/*
 * Sends single HTTP requests over TLS on a blocking socket driven by OpenSSL, and reports whether
 * the server resumed the session offered. The constructor prepares one SSL_CTX that serves each
 * exchange: the trusted certificate, key exchange groups and protocol versions. An exchange
 * connects anew, offers the session held in State, reads the reply, and then replaces that session
 * if the new one can be resumed. State thus carries over between calls, and what one exchange
 * keeps decides what the next one offers.
 */
#include "tls_probe.h"

#include "protocol/api_protocol.h"

#include <QHostAddress>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

namespace {

// Reports the oldest error in the thread's OpenSSL queue and drops the rest. The text is never
// empty, since it starts with `what`; exchange() relies on that to stop before reading.
QString openSslError(const char* what)
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    ERR_clear_error();
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLatin1(text);
}

sockaddr_in ipv4(const QHostAddress& host, quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host.toIPv4Address());
    return address;
}

// A blocking TCP connection between IPv4 addresses, that gives up on silence after ten seconds.
int connectTo(const QUrl& server, const QHostAddress& from)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    if (descriptor < 0)
        return -1;
    timeval limit{10, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    const sockaddr_in local = ipv4(from, 0);
    // The URL must hold a numeric IPv4 address and an explicit port: no name is looked up here,
    // and QUrl gives -1 for a missing port.
    const sockaddr_in remote = ipv4(QHostAddress(server.host()), quint16(server.port()));
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(descriptor, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Whether `reply` holds a whole HTTP reply: its head and as many body bytes as it announces.
bool complete(const QByteArray& reply)
{
    const qsizetype headEnd = reply.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    // Lower case makes the field name match however the server writes it.
    const QByteArray head = reply.left(headEnd).toLower();
    const qsizetype field = head.indexOf("\r\ncontent-length:");
    if (field < 0)
        return false;
    const qsizetype lineEnd = head.indexOf("\r\n", field + 2);
    // The 17 skipped characters are the line break, the name and the colon. As the last field, the
    // length has no line end after it, and -1 takes the rest of the head.
    const qint64 length = head.mid(field + 17, lineEnd < 0 ? -1 : lineEnd - field - 17).trimmed().toLongLong();
    // With 40 bytes before the blank line and a length of 5, the reply is whole from 49 bytes on.
    return reply.size() >= headEnd + 4 + length;
}

} // namespace

struct TlsProbe::State
{
    SSL_CTX* context = nullptr;
    // One owned reference, or null when there is nothing to offer.
    SSL_SESSION* session = nullptr;
    QHostAddress from;
};

TlsProbe::TlsProbe(const QString& caPath, Versions versions, QHostAddress from)
    : m_state(std::make_unique<State>())
{
    m_state->from = std::move(from);
    m_state->context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_file(m_state->context, caPath.toLocal8Bit().constData());
    SSL_CTX_set_verify(m_state->context, SSL_VERIFY_PEER, nullptr);
    // The key exchanges the program's own client offers, whatever this machine's settings prefer.
    std::vector<int> groups;
    for (const char* name : ApiProtocol::kTlsGroups)
        groups.push_back(OBJ_sn2nid(name));
    SSL_CTX_set1_groups(m_state->context, groups.data(), long(groups.size()));
    switch (versions) {
    case Versions::Any:
        break;
    case Versions::Tls12Only:
        SSL_CTX_set_min_proto_version(m_state->context, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_state->context, TLS1_2_VERSION);
        break;
    case Versions::Tls13Only:
        SSL_CTX_set_min_proto_version(m_state->context, TLS1_3_VERSION);
        break;
    case Versions::UpToTls11:
        // This machine's own OpenSSL settings would refuse it before the server has a say.
        SSL_CTX_set_security_level(m_state->context, 0);
        SSL_CTX_set_min_proto_version(m_state->context, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(m_state->context, TLS1_1_VERSION);
        SSL_CTX_set_cipher_list(m_state->context, "DEFAULT:@SECLEVEL=0");
        break;
    }
}

TlsProbe::~TlsProbe()
{
    forgetSession();
    SSL_CTX_free(m_state->context);
}

void TlsProbe::forgetSession()
{
    SSL_SESSION_free(m_state->session);
    m_state->session = nullptr;
}

bool TlsProbe::hasSession() const
{
    return m_state->session != nullptr;
}

TlsProbe::Exchange TlsProbe::exchange(const QUrl& server, const QByteArray& request)
{
    Exchange result;
    const int descriptor = connectTo(server, m_state->from);
    if (descriptor < 0) {
        result.error = QStringLiteral("cannot connect");
        return result;
    }
    SSL* ssl = SSL_new(m_state->context);
    SSL_set_fd(ssl, descriptor);
    // Ties the certificate to this server's address; the chain check alone would accept any
    // certificate the CA file vouches for.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server.host().toLatin1().constData());
    if (m_state->session) {
        // OpenSSL takes its own reference, so State still owns this one.
        SSL_set_session(ssl, m_state->session);
        result.offered = true;
    }
    if (SSL_connect(ssl) != 1) {
        result.error = openSslError("handshake");
    } else {
        result.handshake = true;
        result.resumed = SSL_session_reused(ssl) == 1;
        if (SSL_write(ssl, request.constData(), int(request.size())) != int(request.size()))
            result.error = openSslError("write");
        char buffer[4096];
        while (result.error.isEmpty() && !complete(result.reply)) {
            const int read = SSL_read(ssl, buffer, sizeof(buffer));
            if (read <= 0)
                break;
            result.reply.append(buffer, read);
        }
        // Read after the reply, so that the tickets of TLS 1.3, which come after the handshake,
        // are in the session.
        SSL_SESSION* session = SSL_get1_session(ssl);
        // SSL_get1_session gave a reference to release: State takes it over, or it is freed here
        // and the older session stays.
        if (session && SSL_SESSION_is_resumable(session)) {
            forgetSession();
            m_state->session = session;
        } else {
            SSL_SESSION_free(session);
        }
        // Must precede SSL_free: OpenSSL treats the session of a connection freed without a
        // shutdown as bad.
        SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor to its caller, hence the separate close.
    SSL_free(ssl);
    ::close(descriptor);
    ERR_clear_error();
    return result;
}
