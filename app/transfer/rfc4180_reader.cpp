#include "transfer/rfc4180_reader.h"

#include <algorithm>

namespace {
constexpr char16_t kQuote = u'"';
constexpr char16_t kComma = u',';
constexpr char16_t kLineFeed = u'\n';
constexpr char16_t kCarriageReturn = u'\r';

bool isSpecial(char16_t c)
{
    return c == kComma || c == kLineFeed || c == kCarriageReturn;
}
} // namespace

Rfc4180Reader::Records Rfc4180Reader::read(QStringView text)
{
    const char16_t* const begin = text.utf16();
    const char16_t* const end = begin + text.size();
    const char16_t* p = begin;

    Records records;
    CsvTable& table = records.table;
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
        // One cell starts at p; when it ends, p stands on what ended it (comma, line break or end).
        if (*p == kQuote) {
            ++p;
            while (true) {
                const char16_t* run = p;
                while (p < end && *p != kQuote)
                    ++p;
                append(run, p);
                if (p == end) {
                    records.unclosedQuote = true;
                    break;
                }
                ++p; // past the closing quote
                if (p < end && *p == kQuote) {
                    append(p, p + 1); // "" is one quote; the quoted text goes on
                    ++p;
                    continue;
                }
                // Text between the closing quote and the end of the cell is kept as it stands.
                run = p;
                while (p < end && !isSpecial(*p))
                    ++p;
                append(run, p);
                break;
            }
        } else {
            const char16_t* run = p;
            while (p < end && !isSpecial(*p))
                ++p;
            append(run, p);
        }
        endCell();

        if (p == end)
            break;
        if (*p == kComma) {
            ++p;
            if (p == end)
                endCell(); // "a," ends in an empty last cell
            continue;
        }
        // CR LF, LF or a lone CR. An empty line comes round as a cell that ends at once, giving a
        // record of one empty cell; a line break at the very end starts nothing.
        p += (*p == kCarriageReturn && p + 1 < end && p[1] == kLineFeed) ? 2 : 1;
        endRecord();
    }
    if (table.m_cellEnds.size() > (table.m_recordEnds.isEmpty() ? 0 : table.m_recordEnds.last()))
        endRecord();
    table.m_text.truncate(used);
    return records;
}
