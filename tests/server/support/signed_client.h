#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QUrl>

#include <chrono>
#include <utility>

struct HttpReply
{
    int status = 0; // 0: no HTTP reply (see error)
    QByteArray body;
    QByteArray contentType;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;

    QJsonObject json() const;
    int errorCode() const; // "error" → "code", or 0
};

// A minimal client of the API over HTTPS that signs its requests as the program does
// (timestamp ":" body, HMAC-SHA-256 keyed by the token), trusting the test certificate.
class SignedClient
{
public:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    SignedClient(QUrl base, const QSslCertificate& trusted);

    // The request time as the program writes it, on a clock shifted by the offset.
    static QString timestampNow(std::chrono::milliseconds clockOffset = {});
    // The headers of a signed request, in the program's order.
    static Headers signedHeaders(const QString& token, const QString& deviceId, const QString& timestamp,
                                 const QByteArray& body);

    HttpReply get(const QString& path, const Headers& headers);
    HttpReply post(const QString& path, const QByteArray& body, const Headers& headers);
    HttpReply signedPost(const QString& path, const QByteArray& body, const QString& token, const QString& deviceId,
                         std::chrono::milliseconds clockOffset = {});
    // Sends a signed request without waiting for its reply, which the caller deletes.
    QNetworkReply* startSignedPost(const QString& path, const QByteArray& body, const QString& token,
                                   const QString& deviceId);

private:
    QNetworkReply* start(const QByteArray& method, const QString& path, const QByteArray& body, const Headers& headers);
    HttpReply send(const QByteArray& method, const QString& path, const QByteArray& body, const Headers& headers);

    QUrl m_base;
    QSslCertificate m_trusted;
    QNetworkAccessManager m_network;
};
