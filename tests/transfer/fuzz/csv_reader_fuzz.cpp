// libFuzzer entry for the import's readers. Any bytes must come back as records without a crash, a
// hang or a sanitizer report; whatever a CSV reader makes of them must survive the export's writer
// unchanged; a header read as another program's export must map every row; and the JSON reader
// must answer with items or a refusal.
#include "transfer/bitwarden_json.h"
#include "transfer/csv_reader.h"
#include "transfer/csv_writer.h"
#include "transfer/foreign_formats.h"
#include "transfer/rfc4180_reader.h"

#include <cstdint>
#include <cstdlib>

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkRecords(const CsvTable& table, qsizetype textLength, bool standard)
{
    const QList<QStringList> records = table.toLists();
    qsizetype characters = 0;
    for (const QStringList& record : records) {
        check(!record.isEmpty());
        for (const QString& cell : record)
            characters += cell.size();
    }
    // Cells are taken from the text; the readers never make characters up.
    check(characters <= textLength);

    // A trailing record of one empty cell cannot be written back: it would be the final line break.
    if (!records.isEmpty() && records.last() == QStringList{QString()})
        return;
    // The writer separates with commas, which both readers take.
    const QString written = CsvWriter::write(records);
    if (standard)
        check(Rfc4180Reader::read(written).table.toLists() == records);
    else
        check(CsvReader::readRecords(written, QChar(u',')).toLists() == records);
}

void checkForeign(const CsvTable& table)
{
    if (table.recordCount() == 0)
        return;
    const QStringList header = table.record(0);
    const ForeignCsvFormat* format = ForeignCsvFormat::detect(header);
    if (!format)
        return;
    const ForeignCsvFormat::Columns columns = ForeignCsvFormat::columnsOf(header);
    for (qsizetype record = 1; record < table.recordCount(); ++record) {
        const ForeignLogin login = format->map(ForeignRow{table, record, columns});
        check(!(login.blank && !login.skipReason.isEmpty()));
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = QString::fromUtf8(bytes);
    checkRecords(CsvReader::read(text), text.size(), false);
    checkRecords(CsvReader::readRecords(text, QChar(u';')), text.size(), false);

    const Rfc4180Reader::Records standard = Rfc4180Reader::read(text);
    if (!standard.unclosedQuote)
        checkRecords(standard.table, text.size(), true);
    checkForeign(standard.table);

    const BitwardenJson::Contents json = BitwardenJson::read(bytes);
    check(json.refusal.isEmpty() || json.items.empty());
    return 0;
}
