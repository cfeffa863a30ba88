/*
 * Splits the first bytes of a request into method, path and headers, and answers from these
 * whether a body follows and whether credentials are present. parse yields nothing until the blank
 * line has arrived; the later questions go through header, which takes the first match. Malformed
 * parts are not refused here but left empty or out.
 */
#include "request_head.h"

#include "api_token.h"
#include "protocol/api_protocol.h"

std::optional<RequestHead> RequestHead::parse(QByteArrayView bytes, qsizetype* headLength)
{
    // Empty lines before a request are allowed and mean nothing.
    qsizetype start = 0;
    while (bytes.sliced(start).startsWith("\r\n"))
        start += 2;
    // The search starts past the skipped lines: two leading empty lines would otherwise look like
    // the end of a head without a request line.
    const qsizetype end = bytes.indexOf(QByteArrayView("\r\n\r\n"), start);
    if (end < 0)
        return std::nullopt;
    // Counted from the start of `bytes`, so skipped empty lines are included; 4 is the size of the
    // marker just found.
    if (headLength)
        *headLength = end + 4;

    RequestHead head;
    const QList<QByteArray> lines = bytes.sliced(start, end - start).toByteArray().split('\n');
    // trimmed() removes the '\r' that splitting at '\n' leaves behind. value() below gives an
    // empty text for a part the request line lacks, where at() would be out of range.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    head.m_method = requestLine.value(0);
    head.m_path = requestLine.value(1);
    const qsizetype query = head.m_path.indexOf('?');
    if (query >= 0)
        head.m_path.truncate(query);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            head.m_headers.emplaceBack(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    return head;
}

QByteArray RequestHead::header(QByteArrayView name) const
{
    for (const auto& [key, value] : m_headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool RequestHead::hasBody() const
{
    const std::optional<qint64> length = bodyLength();
    // An unknown length counts as a body, so a chunked request and a length such as "abc" both
    // answer yes.
    return !length || *length > 0;
}

std::optional<qint64> RequestHead::bodyLength() const
{
    if (!header("transfer-encoding").isEmpty())
        return std::nullopt;
    const QByteArray length = header("content-length");
    if (length.isEmpty())
        return 0;
    bool ok = false;
    const qint64 parsed = length.toLongLong(&ok);
    // A length that is no number leaves the total unknown; the HTTP layer refuses the request.
    return ok && parsed >= 0 ? std::optional<qint64>(parsed) : std::nullopt;
}

bool RequestHead::hasSignedRequestHeaders() const
{
    const QByteArray token = header(ApiProtocol::kHeaderAuthToken);
    return ApiToken::selectorOf(QString::fromLatin1(token)).has_value() &&
           !header(ApiProtocol::kHeaderTimestamp).isEmpty() && !header(ApiProtocol::kHeaderSignature).isEmpty();
}
