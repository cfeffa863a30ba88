#include "transfer/csv_reader.h"

#include <algorithm>

namespace {
constexpr char16_t kQuote = u'"';
constexpr char16_t kLineFeed = u'\n';
constexpr char16_t kCarriageReturn = u'\r';
// Every character that can end or open a cell sorts at or below ';'.
constexpr char16_t kHighestSpecial = u';';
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

CsvTable CsvReader::readRecords(QStringView text, QChar separatorChar)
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

    CsvTable table;
    // Cells never hold more characters than the text: one buffer of that size takes them all.
    table.m_text.resize(text.size());
    char16_t* const out = reinterpret_cast<char16_t*>(table.m_text.data());
    qsizetype used = 0;
    const auto append = [out, &used](const char16_t* from, const char16_t* to) {
        std::copy(from, to, out + used);
        used += to - from;
    };
    const auto endCell = [&table, &used] { table.m_cellEnds.append(used); };
    const auto endRecord = [&table] { table.m_recordEnds.append(table.m_cellEnds.size()); };

    while (p < end) {
        // One cell starts at p; when it ends, p stands on what ended it (separator, line break or end).
        if (*p == kQuote) {
            ++p;
            while (true) {
                const char16_t* run = p;
                while (p < end && *p != kQuote)
                    ++p;
                append(run, p);
                if (p == end)
                    break; // never closed: the cell takes the rest of the text
                ++p;       // past the closing quote
                if (p == end || *p == separator || lineBreakAt(p) > 0)
                    break;
                // A second quote stands for itself; any other character is kept as well, and in
                // both cases the cell goes on as quoted.
                append(p, p + 1);
                ++p;
            }
        } else {
            const char16_t* run = p;
            while (p < end) {
                const char16_t c = *p;
                if (c > kHighestSpecial) {
                    ++p;
                    continue;
                }
                if (c == separator || c == kLineFeed || (c == kCarriageReturn && p + 1 < end && p[1] == kLineFeed))
                    break;
                ++p;
            }
            append(run, p);
        }
        endCell();

        if (p == end)
            break;
        if (*p == separator) {
            ++p;
            if (p == end)
                endCell(); // "a," ends in an empty last cell
            continue;
        }
        p += lineBreakAt(p);
        // An empty line comes round as a cell that ends at once, giving a record of one empty cell;
        // a line break at the very end leaves p at the end and starts nothing.
        endRecord();
    }
    if (table.m_cellEnds.size() > (table.m_recordEnds.isEmpty() ? 0 : table.m_recordEnds.last()))
        endRecord();
    table.m_text.truncate(used);
    return table;
}
