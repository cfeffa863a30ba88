#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QUrl>

#include <memory>

// A TLS client made with OpenSSL's own API, for what QSslSocket does not tell: whether a handshake
// resumed the session offered. It keeps the session of its last exchange and offers it on the next
// one, as a device that opens a new connection for each request would. Blocking: the server must
// run in another process or thread.
class TlsProbe
{
public:
    enum class Versions { Any, Tls12Only, Tls13Only, UpToTls11 };

    struct Exchange
    {
        bool handshake = false; // the handshake succeeded
        bool offered = false;   // a session was offered
        bool resumed = false;   // the server took it
        QByteArray reply;       // the whole HTTP reply
        QString error;
    };

    // Trusts the PEM certificate at `caPath`; connects from the loopback address `from`.
    explicit TlsProbe(const QString& caPath, Versions versions = Versions::Any,
                      QHostAddress from = QHostAddress::LocalHost);
    ~TlsProbe();
    TlsProbe(const TlsProbe&) = delete;
    TlsProbe& operator=(const TlsProbe&) = delete;

    // Opens a connection to the server, offering the session kept (if any), sends one request
    // and reads its reply; keeps the session the server handed out for the next exchange.
    Exchange exchange(const QUrl& server, const QByteArray& request);
    // The next exchange makes a full handshake.
    void forgetSession();
    bool hasSession() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
