#include "transfer/export_service.h"

#include "context/app_context.h"
#include "crypto/crypto_service.h"
#include "crypto/secure_memory.h"
#include "platform/file_dialogs.h"
#include "platform/owner_only_file.h"
#include "protocol/errors.h"
#include "store/vault_columns.h"
#include "transfer/csv_writer.h"
#include "utils/console.h"

#include <QCoroFuture>
#include <QHash>
#include <QScopeGuard>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <iterator>

#include <optional>

const QStringList ExportService::kHeader{
    QStringLiteral("site"),  QStringLiteral("url"),      QStringLiteral("username"), QStringLiteral("password"),
    QStringLiteral("notes"), QStringLiteral("category"), QStringLiteral("totp"),
};

namespace {

// The five encrypted fields, in the order the cells are decrypted and written.
constexpr SealedEntry::Text kEntryFields[] = {
    SealedEntry::Site, SealedEntry::Url, SealedEntry::Username, SealedEntry::Password, SealedEntry::Notes,
};

QCoro::Task<QString> exportVault(DatabaseHelper& database, VaultKey key)
{
    // Both reads are queued at once.
    QFuture<QList<SealedEntry>> entriesRead = database.getSealedPasswords();
    QFuture<RecordList> categoriesRead = database.getAllCategories();
    const QList<SealedEntry> entries = co_await entriesRead;
    const RecordList categories = co_await categoriesRead;
    // The worker's lambda is named before the await (README.md, "co_await and GCC 12").
    QFuture<QString> building =
        QtConcurrent::run([entries, categories, key] { return ExportService::buildCsv(entries, categories, key); });
    QString csv = co_await building;
    co_return csv;
}

// One worker's share of the entries, decrypted into cells.
struct RowSlice
{
    qsizetype begin = 0;
    qsizetype end = 0;
    QList<QStringList> rows;
    qsizetype bound = 0; // the most characters these rows can take in the text
};

QCoro::Task<bool> writeExport(std::optional<QString> path, QByteArray bytes)
{
    // The plain vault leaves memory with this step, whatever its outcome.
    const auto wipe = qScopeGuard([&bytes] { wipeBytes(bytes); });
    if (!path)
        co_return false;
    QString failure;
    try {
        QFuture<void> writing = QtConcurrent::run([path = *path, bytes] { writeOwnerOnlyFile(path, bytes); });
        co_await writing;
        co_return true;
    } catch (const AppError& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    consoleLine(QStringLiteral("Error al escribir el archivo: ") + failure);
    throw AppError(QStringLiteral("no se pudo escribir el archivo: ") + failure);
}

} // namespace

ExportService::ExportService(AppContext& context)
    : m_database(context.database())
    , m_fileDialogs(context.fileDialogs())
{
}

// Both operations hand their work to free coroutines that hold no reference to this object, so the
// settings screen may close (and drop its service) while an export is still running.
QCoro::Task<QString> ExportService::createCsvExport(VaultKey key)
{
    return exportVault(m_database, std::move(key));
}

QCoro::Task<bool> ExportService::saveCsvFile(QString csvText)
{
    QByteArray bytes = csvText.toUtf8();
    wipeText(csvText);
    std::optional<QString> path = m_fileDialogs.saveFile(kSaveDialogTitle, kSuggestedFileName, kFileExtension);
    return writeExport(std::move(path), std::move(bytes));
}

QString ExportService::buildCsv(const QList<SealedEntry>& entries, const RecordList& categories, const VaultKey& key)
{
    QHash<qint64, QString> categoryNames;
    {
        FieldDecryptor fields(key);
        for (const Record& category : categories)
            categoryNames.insert(category.value(VaultColumns::kId).toLongLong(),
                                 fields.decrypt(category.value(VaultColumns::kName).toString()));
    }

    // Every cell is decrypted first, so that the text can be given its whole size at once: a text
    // that grows leaves its earlier, shorter copies behind in freed memory. The rows are decrypted
    // in one share per worker thread (this one taking part), each with its own keyed context.
    const qsizetype workers = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
    const qsizetype sliceSize = std::max<qsizetype>(256, (entries.size() + workers - 1) / workers);
    QList<RowSlice> slices;
    for (qsizetype begin = 0; begin < entries.size(); begin += sliceSize)
        slices.append(RowSlice{begin, std::min(entries.size(), begin + sliceSize), {}, 0});
    QtConcurrent::blockingMap(slices, [&entries, &categoryNames, &key](RowSlice& slice) {
        FieldDecryptor fields(key);
        slice.rows.reserve(slice.end - slice.begin);
        for (qsizetype i = slice.begin; i < slice.end; ++i) {
            const SealedEntry& entry = entries.at(i);
            QStringList row;
            row.reserve(std::size(kEntryFields) + 2);
            // NULL, which the schema allows for url and notes, reads as the empty text: an empty cell.
            for (const SealedEntry::Text field : kEntryFields)
                row.append(fields.decrypt(entry.bytes(field)));
            row.append(entry.categoryId ? categoryNames.value(*entry.categoryId) : QString());
            // Last, so that files written before it read the same; NULL (no secret) is an empty cell.
            row.append(fields.decrypt(entry.bytes(SealedEntry::Secret)));
            for (const QString& cell : std::as_const(row))
                slice.bound += CsvWriter::longestCell(cell) + 1;
            slice.bound += 2;
            slice.rows.append(std::move(row));
        }
    });
    qsizetype bound = 0;
    for (const RowSlice& slice : std::as_const(slices))
        bound += slice.bound;

    CsvWriter writer;
    writer.reserve(bound + 64);
    writer.addRow(kHeader);
    for (RowSlice& slice : slices) {
        for (QStringList& row : slice.rows) {
            writer.addRow(row);
            for (QString& cell : row)
                releaseText(cell);
        }
    }
    for (QString& name : categoryNames)
        releaseText(name);
    return writer.takeText();
}
