#pragma once

#include "transfer/csv_table.h"

#include <QChar>
#include <QStringView>

// The CSV dialect the import accepts. It is deliberately not RFC 4180: files come from many
// programs, so the reader never rejects anything and keeps every cell as the exact text it read.
//
// - separator "," or ";", whichever occurs more often in the first line (ties and neither: ",");
// - a line break is LF or CR LF; a CR not followed by LF is an ordinary character;
// - a cell starting with a double quote runs to the next double quote, separators and line breaks
//   included, and "" inside it is one quote; after the closing quote a separator, a line break or the
//   end of the text ends the cell, and any other character is kept and the cell goes on quoted;
// - other cells run to the next separator or line break, quotes in them being ordinary characters;
// - an empty line is a record of one empty cell; a final line break adds no record; an unclosed
//   quote takes the rest of the text.
class CsvReader
{
public:
    static QChar chooseSeparator(QStringView text);
    static CsvTable readRecords(QStringView text, QChar separator);
    static CsvTable read(QStringView text) { return readRecords(text, chooseSeparator(text)); }
};
