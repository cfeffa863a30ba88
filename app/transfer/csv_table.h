#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

// The records of a CSV text as the reader found them. All cell texts sit one after another in one
// buffer, so that reading a large file costs a few allocations rather than one per cell; a cell is
// handed out as a view into that buffer, valid while the table lives.
class CsvTable
{
public:
    CsvTable() = default;
    CsvTable(const CsvTable&) = default;
    CsvTable(CsvTable&&) noexcept = default;
    CsvTable& operator=(const CsvTable&) = default;
    CsvTable& operator=(CsvTable&&) noexcept = default;
    // The cells hold a file's passwords: the last holder of the buffer wipes it.
    ~CsvTable();

    qsizetype recordCount() const { return m_recordEnds.size(); }
    qsizetype cellCount(qsizetype record) const { return m_recordEnds.at(record) - firstCell(record); }
    QStringView cell(qsizetype record, qsizetype column) const;
    QStringList record(qsizetype record) const;
    QList<QStringList> toLists() const;

private:
    friend class CsvReader;
    friend class Rfc4180Reader;

    qsizetype firstCell(qsizetype record) const { return record == 0 ? 0 : m_recordEnds.at(record - 1); }

    QString m_text;                // the cells' texts, back to back
    QList<qsizetype> m_cellEnds;   // per cell: where its text ends in m_text
    QList<qsizetype> m_recordEnds; // per record: the index after its last cell in m_cellEnds
};
