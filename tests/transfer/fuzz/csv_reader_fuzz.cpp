// libFuzzer entry for the import's CSV reader: any bytes must come back as records without a crash,
// a hang or a sanitizer report, and whatever the reader makes of them must survive the export's
// writer unchanged.
#include "transfer/csv_reader.h"
#include "transfer/csv_writer.h"

#include <cstdint>
#include <cstdlib>

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkRecords(const CsvTable& table, qsizetype textLength)
{
    const QList<QStringList> records = table.toLists();
    qsizetype characters = 0;
    for (const QStringList& record : records) {
        check(!record.isEmpty());
        for (const QString& cell : record)
            characters += cell.size();
    }
    // Cells are taken from the text; the reader never makes characters up.
    check(characters <= textLength);

    // A trailing record of one empty cell cannot be written back: it would be the final line break.
    if (!records.isEmpty() && records.last() == QStringList{QString()})
        return;
    check(CsvReader::readRecords(CsvWriter::write(records), QChar(u',')).toLists() == records);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    checkRecords(CsvReader::read(text), text.size());
    checkRecords(CsvReader::readRecords(text, QChar(u';')), text.size());
    return 0;
}
