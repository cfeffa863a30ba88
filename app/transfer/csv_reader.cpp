#include "transfer/csv_reader.h"

namespace {
constexpr char16_t kQuote = u'"';
constexpr char16_t kLineFeed = u'\n';
constexpr char16_t kCarriageReturn = u'\r';
} // namespace

QChar CsvReader::chooseSeparator(QStringView text)
{
    qsizetype commas = 0;
    qsizetype semicolons = 0;
    for (const QChar c : text) {
        if (c == kLineFeed)
            break;
        if (c == u',')
            ++commas;
        else if (c == u';')
            ++semicolons;
    }
    return semicolons > commas ? QChar(u';') : QChar(u',');
}

QList<QStringList> CsvReader::readRecords(QStringView text, QChar separatorChar)
{
    const char16_t separator = separatorChar.unicode();
    const char16_t* const begin = text.utf16();
    const char16_t* const end = begin + text.size();
    const char16_t* p = begin;

    // Length of the line break starting at `at` (1 for LF, 2 for CR LF), 0 if there is none.
    const auto lineBreakAt = [end](const char16_t* at) -> int {
        if (*at == kLineFeed)
            return 1;
        if (*at == kCarriageReturn && at + 1 < end && at[1] == kLineFeed)
            return 2;
        return 0;
    };

    QList<QStringList> records;
    QStringList record;
    QString quoted;
    while (p < end) {
        // One cell starts at p; when it ends, p stands on what ended it (separator, line break or end).
        if (*p == kQuote) {
            quoted.clear();
            ++p;
            while (true) {
                const char16_t* run = p;
                while (p < end && *p != kQuote)
                    ++p;
                quoted.append(QStringView(run, p - run));
                if (p == end)
                    break;  // never closed: the cell takes the rest of the text
                ++p;        // past the closing quote
                if (p == end || *p == separator || lineBreakAt(p) > 0)
                    break;
                // A second quote stands for itself; any other character is kept as well, and in
                // both cases the cell goes on as quoted.
                quoted.append(QChar(*p));
                ++p;
            }
            record.append(quoted);
        } else {
            const char16_t* run = p;
            while (p < end && *p != separator && *p != kLineFeed
                   && !(*p == kCarriageReturn && p + 1 < end && p[1] == kLineFeed))
                ++p;
            record.append(QString(reinterpret_cast<const QChar*>(run), p - run));
        }

        if (p == end)
            break;
        if (*p == separator) {
            ++p;
            if (p == end)
                record.append(QString());  // "a," ends in an empty last cell
            continue;
        }
        p += lineBreakAt(p);
        records.append(std::move(record));
        record = QStringList();
        // An empty line comes round as a cell that ends at once, giving a record of one empty cell;
        // a line break at the very end leaves p at the end and starts nothing.
    }
    if (!record.isEmpty())
        records.append(std::move(record));
    return records;
}
