#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

// Whether a request's headers say where its body ends in one way only. A reverse proxy in front
// of the server may read an ambiguous request one way and the HTTP layer here another; the bytes
// they disagree on would then pass as a second request that the proxy never saw (request
// smuggling). Such a request is refused before it is routed, and its connection closed.
class RequestFraming
{
public:
    // Why the headers (as received, duplicates included) leave the body's end open to more than
    // one reading; an empty text when they do not.
    static QString ambiguity(const QList<std::pair<QByteArray, QByteArray>>& headers);
};
