#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

// What a handler needs of one HTTP request, copied off the connection so that a worker thread
// can serve it.
struct ApiRequest
{
    QByteArray method;
    QString path;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString clientAddress;

    // The first header of that name, compared without regard to case; empty when absent.
    QByteArray header(QByteArrayView name) const
    {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
    bool hasHeader(QByteArrayView name) const
    {
        for (const auto& header : headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }
};
