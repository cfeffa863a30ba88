/*
 * Converts between microseconds since the epoch and ISO 8601 text. Both directions leave whole
 * seconds to QDateTime and carry the fraction apart as an integer, because QDateTime resolves no
 * finer than milliseconds. The parser accepts more forms than the formatter writes, so text parsed
 * and formatted again may differ from the input.
 */
#include "protocol/timestamps.h"

#include <QRegularExpression>
#include <QTimeZone>

QString formatUtcTimestamp(qint64 microsecondsSinceEpoch)
{
    qint64 seconds = microsecondsSinceEpoch / 1000000;
    qint64 micros = microsecondsSinceEpoch % 1000000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 gives seconds 0 and
    // micros -1, which become -1 and 999999, that is 1969-12-31T23:59:59.999999Z.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    const QDateTime time = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    QString text = time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    text += QLatin1Char('.') + QStringLiteral("%1").arg(micros / 1000, 3, 10, QLatin1Char('0'));
    if (micros % 1000 != 0)
        text += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
    text += QLatin1Char('Z');
    return text;
}

std::optional<qint64> parseIsoTimestampMicros(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,](\\d+))?)?"
                       "(Z|z|[+-]\\d{2}(?::?\\d{2})?)?$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(),
                     match.captured(6).isEmpty() ? 0 : match.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    QString fraction = match.captured(7);
    // Digits past the sixth are cut, not rounded, and short fractions are padded on the right:
    // "25" becomes 250000.
    fraction = fraction.left(6).leftJustified(6, QLatin1Char('0'));
    const qint64 micros = fraction.toLongLong();

    const QString zone = match.captured(8);
    QDateTime dateTime;
    if (zone.isEmpty()) {
        dateTime = QDateTime(date, time, Qt::LocalTime);
    } else if (zone.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0) {
        dateTime = QDateTime(date, time, Qt::UTC);
    } else {
        const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
        // Without the colon "-03:30" and "-0330" read alike, and both give -12600 seconds.
        const QString digits = zone.mid(1).remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        dateTime = QDateTime(date, time, QTimeZone(sign * (hours * 3600 + minutes * 60)));
    }
    if (!dateTime.isValid())
        return std::nullopt;
    return dateTime.toSecsSinceEpoch() * 1000000 + micros;
}
