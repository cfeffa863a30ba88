#pragma once

#include <QByteArrayView>
#include <QMutex>
#include <QString>

#include <cstdio>

// The server's log: one line per request (time, address, method, path, status, duration and
// the first characters of the device identifier). Never a token, a signature or a body.
class RequestLog
{
public:
    explicit RequestLog(std::FILE* out, bool requestsEnabled = true);

    void request(QByteArrayView method, const QString& path, int status, double milliseconds, const QString& deviceId,
                 const QString& address);
    void note(const QString& text);

private:
    void write(const QString& line);

    std::FILE* m_out;
    bool m_requestsEnabled;
    QMutex m_mutex;
};
