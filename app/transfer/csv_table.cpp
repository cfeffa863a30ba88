/*
 * Finds cells and records through their end offsets alone: each begins where the one before it
 * ends, the first at 0. The list forms copy the texts out, so they may outlive the table.
 */
#include "transfer/csv_table.h"

#include "crypto/secure_memory.h"

CsvTable::~CsvTable()
{
    releaseText(m_text);
}

QStringView CsvTable::cell(qsizetype record, qsizetype column) const
{
    const qsizetype index = firstCell(record) + column;
    Q_ASSERT(column >= 0 && index < m_recordEnds.at(record));
    // With m_cellEnds 3, 3, 7, cell 1 is empty and cell 2 covers characters 3 to 6.
    const qsizetype begin = index == 0 ? 0 : m_cellEnds.at(index - 1);
    return QStringView(m_text).sliced(begin, m_cellEnds.at(index) - begin);
}

QStringList CsvTable::record(qsizetype record) const
{
    QStringList cells;
    const qsizetype count = cellCount(record);
    cells.reserve(count);
    for (qsizetype column = 0; column < count; ++column)
        cells.append(cell(record, column).toString());
    return cells;
}

QList<QStringList> CsvTable::toLists() const
{
    QList<QStringList> records;
    records.reserve(recordCount());
    for (qsizetype i = 0; i < recordCount(); ++i)
        records.append(record(i));
    return records;
}
