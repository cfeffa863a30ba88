#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>
#include <utility>

// The head of one HTTP request (request line and header lines) as it arrives on a connection,
// read before the HTTP layer takes its body in: enough to tell what the body will be and whether
// the request carries the credentials a body needs.
class RequestHead
{
public:
    // The head ending at the blank line of `bytes`; nullopt while the blank line has not arrived.
    // `headLength` gets the bytes of the head with its blank line.
    static std::optional<RequestHead> parse(QByteArrayView bytes, qsizetype* headLength = nullptr);

    const QByteArray& method() const { return m_method; }
    const QByteArray& path() const { return m_path; }
    // Every header as received, duplicates included.
    const QList<std::pair<QByteArray, QByteArray>>& headers() const { return m_headers; }
    // The first header of that name, compared without regard to case; empty when absent.
    QByteArray header(QByteArrayView name) const;

    // Whether a body follows the head.
    bool hasBody() const;
    // The body's announced length; nullopt when it is sent in chunks of unannounced total.
    std::optional<qint64> bodyLength() const;
    // A well-formed token and the time and signature headers of a signed request. Their worth is
    // judged later, with the body; this only spares reading a body that could never be accepted.
    bool hasSignedRequestHeaders() const;

private:
    QByteArray m_method;
    QByteArray m_path;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
};
