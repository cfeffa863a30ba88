/*
 * Writes log lines to a stream it is given and does not close. Request lines can be switched off,
 * while notes are written regardless; both end in write, which lets one line out at a time. What a
 * client sent passes through printable first, but a note is written as given.
 */
#include "request_log.h"

#include "protocol/timestamps.h"

#include <QDateTime>

using namespace Qt::StringLiterals;

namespace {

// What a client sent, made safe for one log line: printable ASCII only, cut short.
QString printable(const QString& text, qsizetype limit)
{
    QString shown = text.left(limit);
    for (QChar& c : shown) {
        // Space (0x20) is replaced too, so that a value cannot add a field to the space-separated
        // line: "a b" becomes "a?b".
        if (c.unicode() < 0x21 || c.unicode() > 0x7e)
            c = u'?';
    }
    return shown;
}

constexpr qsizetype kDevicePrefixLength = 8;

} // namespace

RequestLog::RequestLog(std::FILE* out, bool requestsEnabled)
    : m_out(out)
    , m_requestsEnabled(requestsEnabled)
{
}

void RequestLog::request(QByteArrayView method, const QString& path, int status, double milliseconds,
                         const QString& deviceId, const QString& address)
{
    if (!m_requestsEnabled)
        return;
    QString line = u"%1 %2 %3 %4 %5 %6ms"_s
                       .arg(formatUtcTimestamp(QDateTime::currentMSecsSinceEpoch() * 1000), printable(address, 64),
                            printable(QString::fromLatin1(method), 16), printable(path, 200))
                       .arg(status)
                       .arg(milliseconds, 0, 'f', 1);
    if (!deviceId.isEmpty())
        line += u" device=%1"_s.arg(printable(deviceId, kDevicePrefixLength));
    write(line);
}

void RequestLog::note(const QString& text)
{
    write(text);
}

void RequestLog::write(const QString& line)
{
    // Line and newline share one buffer, so a single fwrite under the lock puts out both and lines
    // of several threads do not mix. The flush hands each line on at once.
    const QByteArray bytes = line.toUtf8() + '\n';
    const QMutexLocker lock(&m_mutex);
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), m_out);
    std::fflush(m_out);
}
