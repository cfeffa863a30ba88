#include "sync/api_service.h"

#include "context/app_context.h"
#include "protocol/api_protocol.h"
#include "protocol/change_record_keys.h"
#include "protocol/clock.h"
#include "protocol/errors.h"
#include "protocol/timestamps.h"
#include "utils/error_translator.h"

#include <QCoroNetworkReply>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslEllipticCurve>
#include <QStringDecoder>

#include <algorithm>
#include <memory>

namespace Keys = ChangeRecordKeys;

namespace {

const QString kCommunicationError = QStringLiteral("Error de comunicación con el servidor.");
const QString kHttpsRequired = QStringLiteral("La dirección del servicio en la nube debe empezar por https://.");

AppError formatError(const QString& detail)
{
    return AppError(QStringLiteral("Respuesta del servidor con formato no válido: ") + detail);
}

// Keeps no cookie: a request carries the token and nothing a server asked to have sent back.
class NoCookies : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// The TLS session each server last handed out, kept in memory for this run of the program only,
// so that the next service's first connection resumes it rather than going through a full
// handshake. A service's manager offers it once, when it opens its connection. Sessions are kept
// apart by the authority trusted for the server: a session is never offered under a trust it was
// not verified with.
class TlsSessions
{
public:
    static QString key(const QUrl& url, const QString& extraCaPath)
    {
        return url.host() + QLatin1Char(':') + QString::number(url.port(443)) + QLatin1Char('\n') + extraCaPath;
    }

    QByteArray session(const QString& key) const
    {
        const QMutexLocker lock(&m_mutex);
        return m_sessions.value(key);
    }

    void keep(const QString& key, const QByteArray& session)
    {
        if (session.isEmpty())
            return;
        const QMutexLocker lock(&m_mutex);
        m_sessions.insert(key, session);
    }

private:
    mutable QMutex m_mutex;
    QHash<QString, QByteArray> m_sessions;
};

TlsSessions& tlsSessions()
{
    static TlsSessions sessions;
    return sessions;
}

// A header value is one line: a token pasted with a line break must not add headers of its own.
QByteArray headerValue(const QString& text)
{
    for (const QChar c : text) {
        if ((c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7f)
            throw AppError(QStringLiteral("El token o el identificador contiene caracteres no válidos."));
    }
    // An empty token still goes out, as an empty header (a null value would drop the header).
    QByteArray value = text.toUtf8();
    return value.isNull() ? QByteArray("") : value;
}

// The system's authorities plus the build's own one, for a self-hosted server. Qt loads the
// system roots on demand only while no authority is added, so they are listed explicitly. The key
// exchanges offered are the protocol's, whatever the machine's OpenSSL settings prefer.
QSslConfiguration sslConfiguration(const QString& extraCaPath)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    static const QList<QSslEllipticCurve> groups = [] {
        QList<QSslEllipticCurve> named;
        for (const char* name : ApiProtocol::kTlsGroups)
            named.append(QSslEllipticCurve::fromShortName(QString::fromLatin1(name)));
        return named;
    }();
    configuration.setEllipticCurves(groups);
    if (extraCaPath.isEmpty())
        return configuration;
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(extraCaPath, QSsl::Pem);
    if (extra.isEmpty())
        throw AppError(QStringLiteral("No se pudo leer el certificado de autoridad del servidor: ") + extraCaPath);
    static const QList<QSslCertificate> systemRoots = QSslConfiguration::systemCaCertificates();
    configuration.setCaCertificates(systemRoots + extra);
    return configuration;
}

// Qt reports HTTP error statuses as errors of their own (content, protocol and server kinds);
// those are replies like any other. Network and proxy errors (below 200) mean the reply is
// missing or cut short.
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

QJsonObject parseObject(const QString& body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw formatError(QStringLiteral("se esperaba un objeto JSON"));
    return document.object();
}

// The error code of a refusal, or nullopt when the body does not carry one in the agreed form.
std::optional<qint64> errorCode(const QString& body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue error = document.object().value(QString::fromLatin1(Keys::kError));
    if (!error.isObject())
        return std::nullopt;
    const QJsonValue code = error.toObject().value(QString::fromLatin1(Keys::kCode));
    if (code.isUndefined() || code.isNull())
        return 0;
    if (!code.isDouble())
        return std::nullopt;
    // Qt keeps integral numbers as 64-bit integers; anything else (fractions, huge exponents)
    // arrives as a double and is not a code.
    const QVariant number = code.toVariant();
    if (number.typeId() != QMetaType::LongLong)
        return std::nullopt;
    return number.toLongLong();
}

} // namespace

void ApiService::DeleteLater::operator()(QObject* object) const
{
    object->deleteLater();
}

ApiService::ApiService(AppContext& context)
    : m_context(context)
    , m_network(new QNetworkAccessManager)
{
    m_network->setCookieJar(new NoCookies(m_network.get()));
}

ApiService::~ApiService() = default;

QCoro::Task<QJsonObject> ApiService::getSetupInfo(QString token)
{
    Headers headers;
    headers.append({ApiProtocol::kHeaderAuthToken, headerValue(token)});
    auto sending =
        send(QByteArray("GET"), QString::fromLatin1(ApiProtocol::kSetupInfoPath), std::move(headers), QByteArray());
    const ApiReply reply = co_await sending;
    handleResponse(reply);
    co_return parseObject(reply.body);
}

QCoro::Task<> ApiService::registerDevice(QString token, TextMap payload)
{
    OrderedJson body = OrderedJson::object();
    QString deviceId;
    for (const auto& [key, value] : payload) {
        body.insert(key, value);
        if (key == QLatin1StringView(Keys::kDeviceId))
            deviceId = value;
    }
    const ApiReply reply = co_await postWithSignature(
        std::move(token), std::move(deviceId), QString::fromLatin1(ApiProtocol::kRegisterDevicePath), std::move(body));
    handleResponse(reply);
}

QCoro::Task<SyncResponse> ApiService::runSync(QString token, QString deviceId, OrderedJson payload)
{
    const ApiReply reply = co_await postWithSignature(std::move(token), std::move(deviceId),
                                                      QString::fromLatin1(ApiProtocol::kSyncPath), std::move(payload));
    handleResponse(reply);
    co_return SyncResponse::fromJson(parseObject(reply.body));
}

QCoro::Task<qint64> ApiService::uploadKeyMove(QString token, QString deviceId, OrderedJson payload)
{
    const ApiReply reply =
        co_await postWithSignature(std::move(token), std::move(deviceId),
                                   QString::fromLatin1(ApiProtocol::kKeyMoveUploadPath), std::move(payload));
    handleResponse(reply);
    const QJsonValue stored = parseObject(reply.body).value(QString::fromLatin1(Keys::kStored));
    if (!stored.isDouble())
        throw formatError(QStringLiteral("falta \"stored\""));
    co_return qint64(stored.toDouble());
}

QCoro::Task<KeyMoveCommitted> ApiService::commitKeyMove(QString token, QString deviceId, OrderedJson payload)
{
    const ApiReply reply =
        co_await postWithSignature(std::move(token), std::move(deviceId),
                                   QString::fromLatin1(ApiProtocol::kKeyMoveCommitPath), std::move(payload));
    handleResponse(reply);
    const QJsonObject object = parseObject(reply.body);
    const QJsonValue generation = object.value(QString::fromLatin1(Keys::kKeyGeneration));
    const QJsonValue since = object.value(QString::fromLatin1(Keys::kNewSyncTimestamp));
    if (!generation.isDouble() || !since.isString())
        throw formatError(QStringLiteral("faltan \"key_generation\" o \"new_sync_timestamp\""));
    co_return KeyMoveCommitted{qint64(generation.toDouble()), since.toString()};
}

QCoro::Task<ApiReply> ApiService::postWithSignature(QString token, QString deviceId, QString path, OrderedJson body)
{
    const QString timestamp = formatUtcTimestamp(m_context.clock().nowMicrosecondsSinceEpoch());
    // Signed with the rest: the server refuses writes of a protocol that would drop a field.
    body.insert(QString::fromLatin1(Keys::kProtocolVersion), OrderedJson(qint64(ApiProtocol::kProtocolVersion)));
    QByteArray bodyText = body.toCompactJson();
    const QString signature = ApiProtocol::signature(token, timestamp, bodyText);
    Headers headers{
        {ApiProtocol::kHeaderContentType, QByteArray("application/json")},
        {ApiProtocol::kHeaderAuthToken, headerValue(token)},
        {ApiProtocol::kHeaderDeviceId, headerValue(deviceId)},
        {ApiProtocol::kHeaderTimestamp, timestamp.toLatin1()},
        {ApiProtocol::kHeaderSignature, signature.toLatin1()},
    };
    co_return co_await send(QByteArray("POST"), path, std::move(headers), std::move(bodyText));
}

QCoro::Task<ApiReply> ApiService::send(QByteArray method, QString path, Headers headers, QByteArray body)
{
    // The token goes with every request: it never leaves for an address that would carry it in clear.
    const QString scheme = m_context.apiBaseUrl().scheme();
    if (scheme != QLatin1String("https") && !(acceptsPlainHttp() && scheme == QLatin1String("http")))
        throw ApiException(kHttpsRequired);

    QNetworkRequest request(buildUriFromPath(path));
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    // A redirect would carry the token to wherever it points; the reply is judged as it comes.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const auto limit = m_context.scaled(kTransferTimeout);
    request.setTransferTimeout(std::max<int>(1, static_cast<int>(limit.count())));
    // The manager outlives the request: credentials it would keep (from a URL that names a user,
    // say) are not sent again; the token in the headers is the only authentication.
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    QSslConfiguration tls = sslConfiguration(m_context.apiCaCertificatePath());
    // Qt keeps a TLS session it can hand back only while persistence is on (it is off by default).
    tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    const QString sessionKey = TlsSessions::key(request.url(), m_context.apiCaCertificatePath());
    tls.setSessionTicket(tlsSessions().session(sessionKey));
    request.setSslConfiguration(tls);

    const std::unique_ptr<QNetworkReply, DeleteLater> reply(method == "GET" ? m_network->get(request)
                                                                            : m_network->post(request, body));
    co_await reply.get();
    tlsSessions().keep(sessionKey, reply->sslConfiguration().sessionTicket());

    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::OperationCanceledError)
        throw AppError(QStringLiteral("El servidor no respondió en %1 segundos.").arg(kTransferTimeout.count()));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportFailure(error) || !status.isValid())
        throw AppError(reply->errorString());
    co_return ApiReply{status.toInt(), decodeReplyBody(reply->rawHeader("content-type"), reply->readAll())};
}

void ApiService::handleResponse(const ApiReply& reply)
{
    if (reply.statusCode >= 200 && reply.statusCode <= 299)
        return;
    if (reply.statusCode == 403 && reply.body.trimmed() == QLatin1String(ApiProtocol::kDeviceRevokedBody))
        throw ApiException(QString::fromLatin1(ApiProtocol::kRemoteWipeCode));
    const std::optional<qint64> code = errorCode(reply.body);
    if (!code)
        throw ApiException(kCommunicationError);
    throw ApiException(translateApiErrorCode(*code), *code);
}

QString ApiService::decodeReplyBody(const QByteArray& contentType, const QByteArray& body)
{
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    QByteArray charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts.at(i).trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        charset = parameter.mid(equals + 1).trimmed();
        if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
            charset = charset.mid(1, charset.size() - 2);
        break;
    }
    if (charset.isEmpty())
        return mediaType == "application/json" ? QString::fromUtf8(body) : QString::fromLatin1(body);
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid())
        return QString::fromLatin1(body);
    return decoder.decode(body);
}

bool ApiService::acceptsPlainHttp()
{
#ifdef VZ_INSECURE_PLAIN_HTTP_API
    return true;
#else
    return false;
#endif
}

QUrl ApiService::buildUriFromPath(const QString& path) const
{
    return buildUrl(m_context.apiBaseUrl(), path);
}

QUrl ApiService::buildUrl(const QUrl& base, const QString& path)
{
    const QUrl endpoint(path);
    QStringList segments = base.path(QUrl::FullyEncoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    segments += endpoint.path(QUrl::FullyEncoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QUrl url = base;
    url.setPath(QLatin1Char('/') + segments.join(QLatin1Char('/')), QUrl::TolerantMode);
    if (!endpoint.query().isEmpty())
        url.setQuery(endpoint.query(QUrl::FullyEncoded), QUrl::TolerantMode);
    url.setFragment(QString());
    return url;
}
