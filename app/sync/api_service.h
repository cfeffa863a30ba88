#pragma once

#include "protocol/ordered_json.h"
#include "sync/sync_response.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <utility>

class AppContext;
class QNetworkAccessManager;
class QObject;

// A reply as the cloud answered it: the status and the body text, decoded with the character
// set the reply declares.
struct ApiReply
{
    int statusCode = 0;
    QString body;
};

// The server's answer to a committed key move.
struct KeyMoveCommitted
{
    qint64 generation = 0;
    QString newSyncTimestamp;
};

// The only client of the cloud API. Holds no credentials between calls: token and device
// identifier come with every call. Its calls share one connection, kept open between them (a
// service lives for one screen's or one synchronisation's exchanges), and the next service's
// connection resumes the TLS session of the last one; no cookie and no HTTP credential carries
// over from one request to the next. Refusals by the server arrive as ApiException (the user's
// message, or the remote-wipe code); transport failures and malformed success replies as AppError.
class ApiService
{
public:
    // The registration body: texts under keys, sent in the order given.
    using TextMap = QList<std::pair<QString, QString>>;

    // A request that hears nothing for this long fails, so a silent network drop cannot leave
    // the caller waiting for ever.
    static constexpr std::chrono::seconds kTransferTimeout{60};

    explicit ApiService(AppContext& context);
    ~ApiService();
    ApiService(const ApiService&) = delete;
    ApiService& operator=(const ApiService&) = delete;

    QCoro::Task<QJsonObject> getSetupInfo(QString token);
    QCoro::Task<> registerDevice(QString token, TextMap payload);
    QCoro::Task<SyncResponse> runSync(QString token, QString deviceId, OrderedJson payload);
    // A page of a key move; gives the number of records the server stored.
    QCoro::Task<qint64> uploadKeyMove(QString token, QString deviceId, OrderedJson payload);
    QCoro::Task<KeyMoveCommitted> commitKeyMove(QString token, QString deviceId, OrderedJson payload);

    // The URL of an endpoint: the base URL's path segments followed by the endpoint's; the
    // endpoint's query, if it has one, replaces the base URL's.
    static QUrl buildUrl(const QUrl& baseUrl, const QString& path);

    // Whether this build also talks to a plain-http base URL (a local test build's explicit
    // opt-in). Otherwise anything but https is refused before a connection is made.
    static bool acceptsPlainHttp();

private:
    QCoro::Task<ApiReply> postWithSignature(QString token, QString deviceId, QString path, OrderedJson body);
    // Sends one request on the service's connection (opened on the first request, or again when
    // the server has closed it) and gives the reply as it comes; transport failures (and the
    // silence limit) raise AppError.
    using Headers = QList<std::pair<QByteArray, QByteArray>>;
    QCoro::Task<ApiReply> send(QByteArray method, QString path, Headers headers, QByteArray body);
    // Returns for a 2xx status, raises ApiException otherwise.
    static void handleResponse(const ApiReply& reply);
    // Body text by the reply's declared character set: JSON without one is UTF-8, anything else
    // without one (or naming one we do not know) is ISO-8859-1.
    static QString decodeReplyBody(const QByteArray& contentType, const QByteArray& body);
    QUrl buildUriFromPath(const QString& path) const;

    // A reply is deleted after the coroutine that awaited it has resumed, and a service may end
    // inside a reply's finished() signal; the manager, which owns the replies, goes later too.
    struct DeleteLater
    {
        void operator()(QObject* object) const;
    };

    AppContext& m_context;
    std::unique_ptr<QNetworkAccessManager, DeleteLater> m_network;
};
