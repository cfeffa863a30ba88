#pragma once

#include "transfer/csv_table.h"

#include <QStringView>

// The CSV that other password managers and browsers write (RFC 4180): comma-separated, a cell
// that starts with a double quote runs to its closing quote (separators and line breaks included,
// "" standing for one quote), any other cell runs to the next comma or line break. Lines end in
// CR LF, LF or a lone CR. The readers of those files differ from the import's own dialect in what
// they may assume: the separator is always a comma, and a quote that is never closed means a
// damaged or cut-off file rather than a cell that takes the rest.
class Rfc4180Reader
{
public:
    struct Records
    {
        CsvTable table;
        // The text ended inside a quoted cell; that cell holds what followed its opening quote.
        bool unclosedQuote = false;
    };

    // An empty line is a record of one empty cell and a final line break adds no record, as in the
    // own dialect, so that record numbers agree with what a spreadsheet shows. Characters after a
    // closing quote and before the next comma or line break are kept, as most writers' readers do.
    static Records read(QStringView text);
};
