/*
 * Sends HTTPS requests to a test server, either waiting for the outcome or handing back the
 * running reply. A signed call makes one timestamp, signs it with the body and passes the
 * resulting headers on. Both ways meet in start(), which builds the request and its TLS trust;
 * send() then runs a local event loop and copies the outcome into an HttpReply.
 */
#include "signed_client.h"

#include "protocol/api_protocol.h"
#include "protocol/timestamps.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <chrono>

// A body that is not a JSON object gives an empty object, so a lookup finds nothing instead of
// failing.
QJsonObject HttpReply::json() const
{
    return QJsonDocument::fromJson(body).object();
}

int HttpReply::errorCode() const
{
    return json().value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toInt();
}

SignedClient::SignedClient(QUrl base, const QSslCertificate& trusted)
    : m_base(std::move(base))
    , m_trusted(trusted)
{
}

QString SignedClient::timestampNow(std::chrono::milliseconds clockOffset)
{
    using namespace std::chrono;
    // The offset is added before the cast, so a negative one gives a time in the past.
    const qint64 now = duration_cast<microseconds>(system_clock::now().time_since_epoch() + clockOffset).count();
    return formatUtcTimestamp(now);
}

SignedClient::Headers SignedClient::signedHeaders(const QString& token, const QString& deviceId,
                                                  const QString& timestamp, const QByteArray& body)
{
    // The signature covers the very timestamp and body that go out; changing either afterwards
    // makes it stop matching.
    return {{ApiProtocol::kHeaderContentType, "application/json"},
            {ApiProtocol::kHeaderAuthToken, token.toUtf8()},
            {ApiProtocol::kHeaderDeviceId, deviceId.toUtf8()},
            {ApiProtocol::kHeaderTimestamp, timestamp.toUtf8()},
            {ApiProtocol::kHeaderSignature, ApiProtocol::signature(token, timestamp, body).toLatin1()}};
}

HttpReply SignedClient::get(const QString& path, const Headers& headers)
{
    return send("GET", path, {}, headers);
}

HttpReply SignedClient::post(const QString& path, const QByteArray& body, const Headers& headers)
{
    return send("POST", path, body, headers);
}

HttpReply SignedClient::signedPost(const QString& path, const QByteArray& body, const QString& token,
                                   const QString& deviceId, std::chrono::milliseconds clockOffset)
{
    return post(path, body, signedHeaders(token, deviceId, timestampNow(clockOffset), body));
}

QNetworkReply* SignedClient::startSignedPost(const QString& path, const QByteArray& body, const QString& token,
                                             const QString& deviceId)
{
    return start("POST", path, body, signedHeaders(token, deviceId, timestampNow(), body));
}

QNetworkReply* SignedClient::start(const QByteArray& method, const QString& path, const QByteArray& body,
                                   const Headers& headers)
{
    QUrl url = m_base;
    // This replaces the path of the base URL, and a "?" in it is taken as part of the path, not as
    // the start of a query.
    url.setPath(path);
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The one certificate takes the place of the system's CA list, so a server showing an
    // unrelated one fails the handshake.
    tls.setCaCertificates({m_trusted});
    request.setSslConfiguration(tls);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    return m_network.sendCustomRequest(request, method, body);
}

HttpReply SignedClient::send(const QByteArray& method, const QString& path, const QByteArray& body,
                             const Headers& headers)
{
    QNetworkReply* reply = start(method, path, body, headers);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    // A reply that has already finished will not emit its signal again, and the loop would then
    // wait for the full minute.
    if (!reply->isFinished())
        loop.exec();
    HttpReply result;
    // Still unfinished here means the timer ended the loop.
    result.error = reply->isFinished() ? reply->error() : QNetworkReply::TimeoutError;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    result.body = reply->readAll();
    reply->deleteLater();
    return result;
}
