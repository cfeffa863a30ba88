#include "request_framing.h"

using namespace Qt::StringLiterals;

QString RequestFraming::ambiguity(const QList<std::pair<QByteArray, QByteArray>>& headers)
{
    int lengths = 0;
    int encodings = 0;
    QByteArray length;
    QByteArray encoding;
    for (const auto& [name, value] : headers) {
        if (name.trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0) {
            ++lengths;
            length = value.trimmed();
        } else if (name.trimmed().compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            ++encodings;
            encoding = value.trimmed();
        }
    }
    // Even two equal lengths are refused: a proxy that folds them into "7, 7" reads something else.
    if (lengths > 1)
        return u"The request has more than one Content-Length"_s;
    if (encodings > 1)
        return u"The request has more than one Transfer-Encoding"_s;
    if (lengths == 1 && encodings == 1)
        return u"The request has both Content-Length and Transfer-Encoding"_s;
    if (lengths == 1) {
        bool number = !length.isEmpty();
        for (const char c : length)
            number = number && c >= '0' && c <= '9';
        if (!number)
            return u"The request's Content-Length is not a number"_s;
    }
    // Chunked is the only coding the HTTP layer reads; a list or another coding would be
    // skipped by it and honoured by a proxy, or the other way round.
    if (encodings == 1 && encoding.compare("chunked", Qt::CaseInsensitive) != 0)
        return u"The request's Transfer-Encoding is not \"chunked\""_s;
    return {};
}
