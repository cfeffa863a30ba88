/*
 * Builds the text row by row: addRow places the separators and appendCell decides on the quoting.
 */
#include "transfer/csv_writer.h"

void CsvWriter::addRow(const QStringList& row)
{
    // A flag rather than a test for empty text: a first row of one empty cell leaves m_text empty,
    // yet the next row needs its break.
    if (!m_firstRow)
        m_text += u"\r\n";
    m_firstRow = false;
    for (qsizetype i = 0; i < row.size(); ++i) {
        if (i > 0)
            m_text += u',';
        appendCell(row.at(i));
    }
}

void CsvWriter::appendCell(const QString& cell)
{
    const bool needsQuotes = std::any_of(cell.cbegin(), cell.cend(),
                                         [](QChar c) { return c == u',' || c == u'"' || c == u'\r' || c == u'\n'; });
    if (!needsQuotes) {
        m_text += cell;
        return;
    }
    // The cell a"b is written as "a""b".
    m_text += u'"';
    for (const QChar c : cell) {
        if (c == u'"')
            m_text += u'"';
        m_text += c;
    }
    m_text += u'"';
}

QString CsvWriter::write(const QList<QStringList>& rows)
{
    CsvWriter writer;
    for (const QStringList& row : rows)
        writer.addRow(row);
    return writer.takeText();
}
