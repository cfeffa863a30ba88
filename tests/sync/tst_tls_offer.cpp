// What the client offers for the TLS key exchange on a machine whose OpenSSL settings put P-384
// first: the greeting (ClientHello) is read off the wire by a listener that never answers it.

#include "test_context.h"

#include "sync/api_service.h"

#include <QFile>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

namespace {

constexpr quint16 kX25519 = 0x001d;
constexpr quint16 kP256 = 0x0017;
constexpr quint16 kP384 = 0x0018;
constexpr quint16 kP521 = 0x0019;

// The settings a hardened or policy-driven machine may carry: NIST curves before X25519.
constexpr auto kP384FirstSettings = R"(openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_section
[ssl_section]
system_default = system_default_section
[system_default_section]
Groups = P-384:P-521:P-256:X25519
)";

struct Offer
{
    QList<quint16> groups;    // supported_groups, in the client's order
    QList<quint16> keyShares; // the groups whose key shares came with the greeting
};

quint16 word(const QByteArray& bytes, qsizetype at)
{
    return quint16((quint8(bytes.at(at)) << 8) | quint8(bytes.at(at + 1)));
}

// The groups named by a ClientHello record. Lengths come from the peer under test, so every read
// is checked against what arrived.
Offer readOffer(const QByteArray& record)
{
    Offer offer;
    const auto fits = [&](qsizetype at, qsizetype size) { return at >= 0 && size >= 0 && at + size <= record.size(); };
    // Record head (5), handshake head (4), version (2), random (32).
    qsizetype at = 5 + 4 + 2 + 32;
    if (!fits(at, 1) || record.at(0) != 0x16 || record.at(5) != 0x01)
        return offer;
    at += 1 + quint8(record.at(at)); // session id
    if (!fits(at, 2))
        return offer;
    at += 2 + word(record, at); // cipher suites
    if (!fits(at, 1))
        return offer;
    at += 1 + quint8(record.at(at)); // compression methods
    if (!fits(at, 2))
        return offer;
    const qsizetype end = std::min<qsizetype>(record.size(), at + 2 + word(record, at));
    at += 2;
    while (at + 4 <= end) {
        const quint16 type = word(record, at);
        const quint16 length = word(record, at + 2);
        const qsizetype data = at + 4;
        if (!fits(data, length))
            break;
        if (type == 0x000a && length >= 2) { // supported_groups
            for (qsizetype i = data + 2; i + 2 <= data + 2 + word(record, data) && i + 2 <= data + length; i += 2)
                offer.groups.append(word(record, i));
        } else if (type == 0x0033 && length >= 2) { // key_share
            qsizetype entry = data + 2;
            while (entry + 4 <= data + length) {
                offer.keyShares.append(word(record, entry));
                entry += 4 + word(record, entry + 2);
            }
        }
        at = data + length;
    }
    return offer;
}

// Takes one connection, keeps its first TLS record and closes it.
class GreetingRecorder : public QTcpServer
{
public:
    GreetingRecorder()
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                m_buffer += socket->readAll();
                if (m_buffer.size() < 5 || m_buffer.size() < 5 + word(m_buffer, 3))
                    return;
                greeting = m_buffer.left(5 + word(m_buffer, 3));
                socket->abort();
                socket->deleteLater();
            });
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(serverPort())); }

    QByteArray greeting;

private:
    QByteArray m_buffer;
};

} // namespace

class TlsOfferTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Shows that the settings are in force: without a choice of its own, a client leads with P-384.
    void qtDefaultsFollowTheMachineSettings()
    {
        GreetingRecorder recorder;
        QSslSocket socket;
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), recorder.serverPort());
        QTRY_VERIFY(!recorder.greeting.isEmpty());
        QCOMPARE(readOffer(recorder.greeting).keyShares.value(0), kP384);
    }

    void clientLeadsWithX25519()
    {
        GreetingRecorder recorder;
        TestContext tc(1.0, [&](AppContext::Services& services) { services.apiBaseUrl = recorder.url(); });
        ApiService api(tc.context());
        // The recorder never answers the greeting: the call fails, after the offer was made.
        QVERIFY_THROWS_EXCEPTION(
            std::exception,
            ::waitFor(api.registerDevice(QStringLiteral("tok"), {{QStringLiteral("device_id"), QStringLiteral("d")}})));
        const Offer offer = readOffer(recorder.greeting);
        QCOMPARE(offer.keyShares, QList<quint16>{kX25519});
        QCOMPARE(offer.groups, (QList<quint16>{kX25519, kP256, kP384, kP521}));
    }
};

int main(int argc, char* argv[])
{
    // OpenSSL reads its settings once, when Qt first loads it: they are put in place before that.
    QTemporaryDir folder;
    const QString settings = folder.filePath(QStringLiteral("openssl.cnf"));
    {
        QFile file(settings);
        if (!file.open(QIODevice::WriteOnly) || file.write(kP384FirstSettings) < 0)
            return EXIT_FAILURE;
    }
    qputenv("OPENSSL_CONF", QFile::encodeName(settings));
    QCoreApplication app(argc, argv);
    TlsOfferTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tls_offer.moc"
