#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

// The reply to one request: status, content type and body, plus the header lines it needs.
struct ApiResult
{
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;

    static ApiResult json(int status, QByteArray body);
    // {"error":{"code":N,"message":"…"}}
    static ApiResult error(int status, int code, const QString& message);
    // The plain-text 403 that makes a device erase its local data.
    static ApiResult revoked();
};
