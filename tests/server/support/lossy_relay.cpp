/*
 * Relays TCP bytes between test clients and a server, with one pair of sockets for each client
 * accepted while the network counts as up. Client bytes go straight through, or wait until the
 * server side is connected; server bytes first pass a parser that reads TLS record headers and
 * keeps its place between reads. When a loss is ordered, the parser's answer decides where the
 * client's stream is cut. The orders to lose and to stay down belong to the whole relay, so any
 * pair can use up the first, and the second turns away later clients.
 */
#include "lossy_relay.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpSocket>

#include <algorithm>
#include <optional>

namespace {

// TLS record header: content type, protocol version (2 bytes), length (2 bytes).
constexpr int kRecordHeaderSize = 5;
constexpr char kHandshake = 22;
constexpr char kApplicationData = 23;
constexpr char kServerHello = 2;
constexpr int kSupportedVersions = 0x2b;
constexpr int kTls13 = 0x0304;

// Reads a big-endian integer, the byte order of TLS fields: 03 04 gives (3 << 8) | 4 = 0x0304. The
// caller must have checked that at + size lies within the bytes. Without the quint8 cast, bytes
// from 0x80 up would turn negative where char is signed.
int number(const QByteArray& bytes, qsizetype at, int size)
{
    int value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// Whether the server's first record, its ServerHello, chose TLS 1.3 (in its supported_versions
// extension); nullopt until the whole record is there.
std::optional<bool> choseTls13(const QByteArray& start)
{
    if (start.size() < kRecordHeaderSize)
        return std::nullopt;
    const qsizetype end = kRecordHeaderSize + number(start, 3, 2);
    if (start.size() < end)
        return std::nullopt;
    if (start.at(0) != kHandshake || start.at(kRecordHeaderSize) != kServerHello)
        return false;
    // Message type and length, version, random, session id, cipher suite, compression.
    qsizetype at = kRecordHeaderSize + 4 + 2 + 32;
    if (at >= end)
        return false;
    // Here at is 43, the session id's length byte. A 32-byte id moves it by 1 + 32 + 2 + 1 to 79,
    // where the extensions' total length stands.
    at += 1 + quint8(start.at(at)) + 2 + 1;
    if (at + 2 > end)
        return false;
    // Cut to the record's end, so a larger stated length cannot lead the loop past the bytes known
    // to be there.
    const qsizetype extensionsEnd = std::min<qsizetype>(end, at + 2 + number(start, at, 2));
    for (at += 2; at + 4 <= extensionsEnd; at += 4 + number(start, at + 2, 2)) {
        if (number(start, at, 2) == kSupportedVersions && at + 6 <= extensionsEnd)
            return number(start, at + 4, 2) == kTls13;
    }
    return false;
}

} // namespace

// The signal handlers hold a reference to their Link, so its address must not change while the
// vector that owns it grows; hence the unique_ptr around each.
struct LossyRelay::Link
{
    std::unique_ptr<QTcpSocket> client;
    std::unique_ptr<QTcpSocket> server;
    QByteArray toServer; // what the client sent before the server's connection was up
    bool serverUp = false;
    bool closed = false;
    // Where the server's stream is: the bytes of a record header read so far, or what is left of
    // the record's body.
    QByteArray header;
    // While this is above 0 the header is empty: a header is cleared as soon as its length has
    // been moved here.
    qint64 bodyLeft = 0;
    QByteArray serverHello; // the server's first record, until the version it chose is known
    bool versionKnown = false;
};

LossyRelay::LossyRelay(const QUrl& server)
    : m_server(server)
{
    connect(&m_listener, &QTcpServer::newConnection, this, &LossyRelay::accept);
}

LossyRelay::~LossyRelay()
{
    // A connected socket can emit disconnected while it is destroyed, which would call back into
    // links that are being torn down.
    for (const auto& link : m_links) {
        link->client->disconnect(this);
        link->server->disconnect(this);
    }
}

bool LossyRelay::listen()
{
    return m_listener.listen(QHostAddress::LocalHost);
}

QUrl LossyRelay::url() const
{
    QUrl url = m_server;
    url.setPort(m_listener.serverPort());
    return url;
}

void LossyRelay::useTls12ForClients()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

void LossyRelay::accept()
{
    while (QTcpSocket* incoming = m_listener.nextPendingConnection()) {
        if (m_down) {
            incoming->abort();
            incoming->deleteLater();
            continue;
        }
        // The listener is the parent of the sockets it hands out; without this the socket would
        // have two owners.
        incoming->setParent(nullptr);
        auto link = std::make_unique<Link>();
        link->client.reset(incoming);
        link->server = std::make_unique<QTcpSocket>();
        Link& l = *link;
        m_links.push_back(std::move(link));
        connect(l.client.get(), &QTcpSocket::readyRead, this, [this, &l] { fromClient(l); });
        connect(l.client.get(), &QTcpSocket::disconnected, this, [this, &l] {
            fromClient(l);
            close(l);
        });
        connect(l.server.get(), &QTcpSocket::connected, this, [this, &l] {
            l.serverUp = true;
            // The held bytes are written before anything newly read, which keeps the client's
            // stream in order.
            l.server->write(std::exchange(l.toServer, QByteArray()));
            fromClient(l);
        });
        connect(l.server.get(), &QTcpSocket::readyRead, this, [this, &l] { fromServer(l); });
        // What a side sent before it went still reaches the other.
        connect(l.server.get(), &QTcpSocket::disconnected, this, [this, &l] {
            fromServer(l);
            close(l);
        });
        // A connection attempt that fails ends here, as it never reaches the disconnected signal.
        connect(l.server.get(), &QTcpSocket::errorOccurred, this, [this, &l] {
            fromServer(l);
            close(l);
        });
        l.server->connectToHost(m_server.host(), quint16(m_server.port()));
    }
    // Links both of whose connections are gone are dropped now and then.
    std::erase_if(m_links, [](const std::unique_ptr<Link>& link) {
        // The closed flag alone is not enough: after disconnectFromHost() a socket may still be
        // sending queued bytes, which destroying it would cut off.
        return link->closed && link->client->state() == QAbstractSocket::UnconnectedState &&
               link->server->state() == QAbstractSocket::UnconnectedState;
    });
}

void LossyRelay::fromClient(Link& link)
{
    const QByteArray bytes = link.client->isOpen() ? link.client->readAll() : QByteArray();
    if (link.closed)
        return;
    if (link.serverUp)
        link.server->write(bytes);
    else
        link.toServer += bytes;
}

void LossyRelay::fromServer(Link& link)
{
    const QByteArray bytes = link.server->isOpen() ? link.server->readAll() : QByteArray();
    if (link.closed)
        return;
    if (!link.versionKnown) {
        link.serverHello += bytes;
        if (const std::optional<bool> tls13 = choseTls13(link.serverHello)) {
            link.versionKnown = true;
            link.serverHello.clear();
            if (*tls13)
                ++m_tls13Connections;
        }
    }
    // Runs on each chunk, even with no loss ordered, because the parser loses its place if it
    // misses bytes.
    const qsizetype answer = applicationDataStart(link, bytes);
    // If 40 bytes of handshake come before the answer, its offset is 45: the client gets those 45
    // bytes, record header included, and none of the body.
    if (answer >= 0 && m_loseNext) {
        m_loseNext = false;
        m_down = true;
        ++m_lost;
        // The server has answered; the connection drops as the answer's first record begins.
        link.client->write(bytes.left(answer));
        close(link);
        return;
    }
    link.client->write(bytes);
}

void LossyRelay::close(Link& link)
{
    if (link.closed)
        return;
    // Set before the sockets are touched, since their signals lead back here and must find the
    // link closed.
    link.closed = true;
    if (link.client->state() == QAbstractSocket::ConnectedState)
        link.client->disconnectFromHost();
    if (link.server->state() == QAbstractSocket::ConnectedState)
        link.server->disconnectFromHost();
    else
        link.server->abort();
}

qsizetype LossyRelay::applicationDataStart(Link& link, const QByteArray& bytes)
{
    qsizetype found = -1;
    qsizetype at = 0;
    while (at < bytes.size()) {
        if (link.bodyLeft > 0) {
            const qint64 taken = std::min<qint64>(link.bodyLeft, bytes.size() - at);
            link.bodyLeft -= taken;
            at += taken;
            continue;
        }
        const qsizetype needed = kRecordHeaderSize - link.header.size();
        // A header can be split between chunks: if only 3 of its 5 bytes are here, they are kept
        // and the next call takes 2.
        link.header += bytes.mid(at, needed);
        at += std::min(needed, bytes.size() - at);
        if (link.header.size() < kRecordHeaderSize)
            break;
        // Parsing goes on after the first find, so the position is right for the next chunk when
        // this one is merely forwarded.
        if (link.header.at(0) == kApplicationData && found < 0)
            found = at;
        link.bodyLeft = (qint64(quint8(link.header.at(3))) << 8) | quint8(link.header.at(4));
        link.header.clear();
    }
    return found;
}
