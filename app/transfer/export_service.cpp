#include "transfer/export_service.h"

#include "context/app_context.h"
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
#include <QtConcurrent/QtConcurrentRun>

#include <optional>

const QStringList ExportService::kHeader{
    QStringLiteral("site"),     QStringLiteral("url"),   QStringLiteral("username"),
    QStringLiteral("password"), QStringLiteral("notes"), QStringLiteral("category"),
};

namespace {

// The five encrypted fields, in the order the cells are decrypted and written.
const QString kEntryFields[] = {
    VaultColumns::kSite, VaultColumns::kUrl, VaultColumns::kUsername, VaultColumns::kPassword, VaultColumns::kNotes,
};

QCoro::Task<QString> exportVault(DatabaseHelper& database, CryptoService crypto, VaultKey key)
{
    QFuture<RecordList> fetching = database.getAllPasswords();
    const RecordList entries = co_await fetching;
    fetching = database.getAllCategories();
    const RecordList categories = co_await fetching;
    // The worker's lambda is named before the await (README.md, "co_await and GCC 12").
    QFuture<QString> building = QtConcurrent::run(
        [entries, categories, crypto, key] { return ExportService::buildCsv(entries, categories, key, crypto); });
    QString csv = co_await building;
    co_return csv;
}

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
    , m_crypto(&context.random())
{
}

// Both operations hand their work to free coroutines that hold no reference to this object, so the
// settings screen may close (and drop its service) while an export is still running.
QCoro::Task<QString> ExportService::createCsvExport(VaultKey key)
{
    return exportVault(m_database, m_crypto, std::move(key));
}

QCoro::Task<bool> ExportService::saveCsvFile(QString csvText)
{
    QByteArray bytes = csvText.toUtf8();
    wipeText(csvText);
    std::optional<QString> path = m_fileDialogs.saveFile(kSaveDialogTitle, kSuggestedFileName, kFileExtension);
    return writeExport(std::move(path), std::move(bytes));
}

QString ExportService::buildCsv(const RecordList& entries, const RecordList& categories, const VaultKey& key,
                                const CryptoService& crypto)
{
    QHash<qint64, QString> categoryNames;
    for (const Record& category : categories)
        categoryNames.insert(category.value(VaultColumns::kId).toLongLong(),
                             crypto.decrypt(category.value(VaultColumns::kName).toString(), key));

    // Every cell is decrypted first, so that the text can be given its whole size at once: a text
    // that grows leaves its earlier, shorter copies behind in freed memory.
    QList<QStringList> rows;
    rows.reserve(entries.size());
    qsizetype bound = 0;
    for (const Record& entry : entries) {
        QStringList row;
        // NULL, which the schema allows for url and notes, reads as the empty text: an empty cell.
        for (const QString& field : kEntryFields)
            row.append(crypto.decrypt(entry.value(field).toString(), key));
        const QVariant categoryId = entry.value(VaultColumns::kCategoryId);
        row.append(categoryId.isNull() ? QString() : categoryNames.value(categoryId.toLongLong()));
        for (const QString& cell : std::as_const(row))
            bound += CsvWriter::longestCell(cell) + 1;
        bound += 2;
        rows.append(std::move(row));
    }

    CsvWriter writer;
    writer.reserve(bound + 64);
    writer.addRow(kHeader);
    for (QStringList& row : rows) {
        writer.addRow(row);
        for (QString& cell : row)
            releaseText(cell);
    }
    for (QString& name : categoryNames)
        releaseText(name);
    return writer.takeText();
}
