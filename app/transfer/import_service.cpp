#include "transfer/import_service.h"

#include "context/app_context.h"
#include "platform/file_dialogs.h"
#include "protocol/errors.h"
#include "store/database_helper.h"
#include "store/vault_columns.h"
#include "transfer/csv_reader.h"
#include "transfer/import_plan.h"
#include "transfer/import_writer.h"
#include "utils/case_fold.h"

#include <QCoroFuture>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const QString kFileCompletelyEmpty = QStringLiteral("El archivo CSV está completamente vacío.");
const QString kOnlyHeader = QStringLiteral("El archivo CSV está vacío o solo contiene la cabecera.");
const QString kMissingColumns =
    QStringLiteral("El archivo CSV debe contener, como mínimo, las columnas: 'site', 'username', 'password'.");
const QString kUnexpectedError = QStringLiteral("Ocurrió un error inesperado al procesar el archivo: ");
const QString kRowCategoryFailedBefore = QStringLiteral("No se pudo crear la categoría '");
const QString kRowCategoryFailedAfter = QStringLiteral("'.");

struct CsvFile
{
    bool blank = false;
    CsvTable records;
};

// Runs on a worker: the whole file is read and split before the first entry is stored.
CsvFile readCsvFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("no se pudo leer el archivo: ") + file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw AppError(QStringLiteral("no se pudo leer el archivo: ") + file.errorString());

    // Stateless: a sequence cut off at the end of the file is an error too, not a pending state. One
    // leading byte-order mark is dropped, so that a quoted first header cell still reads as quoted.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw AppError(QStringLiteral("el archivo no es texto UTF-8 válido"));

    CsvFile result;
    result.blank = isImportBlank(text);
    if (!result.blank)
        result.records = CsvReader::read(text);
    return result;
}

// Everything the import needs is taken by value, so that it can finish after the screen that
// started it (and the service it owned) is gone.
QCoro::Task<ImportResult> runImport(DatabaseHelper& database, CryptoService crypto, QString filePath, VaultKey key,
                                    QPointer<CsvImportService> progress)
{
    ImportResult result;
    try {
        QFuture<CsvFile> reading = QtConcurrent::run(readCsvFile, filePath);
        const CsvFile file = co_await reading;
        if (file.blank) {
            result.errors.append(kFileCompletelyEmpty);
            co_return result;
        }
        const CsvTable& records = file.records;
        if (records.recordCount() < 2) {
            result.errors.append(kOnlyHeader);
            co_return result;
        }
        result.totalRows = int(records.recordCount() - 1);

        const ImportColumns columns = findImportColumns(records);
        if (!columns.hasRequired()) {
            result.errors.append(kMissingColumns);
            co_return result;
        }
        if (progress)
            Q_EMIT progress->progressChanged(0, result.totalRows);

        // Case-folded name → id; a name met twice keeps the category fetched later.
        QHash<QString, qint64> categoryIds;
        QFuture<RecordList> fetching = database.getAllCategories();
        const RecordList categories = co_await fetching;
        for (const Record& category : categories) {
            const QString name = crypto.decrypt(category.value(VaultColumns::kName).toString(), key);
            categoryIds.insert(foldCase(name), category.value(VaultColumns::kId).toLongLong());
        }

        ImportWriter writer(result, [progress, total = result.totalRows](int rowsDone) {
            if (progress)
                Q_EMIT progress->progressChanged(rowsDone, total);
        });
        for (qsizetype record = 1; record < records.recordCount(); ++record) {
            ImportRowPlan row = planImportRow(records, record, columns);
            if (!writer.hasRoom())
                co_await writer.makeRoom();
            if (!row.skipMessage.isEmpty()) {
                writer.addSkipped(record, std::move(row.skipMessage));
                continue;
            }
            if (!row.categoryName.isEmpty()) {
                const QString lookupName = foldCase(row.categoryName);
                auto found = categoryIds.constFind(lookupName);
                if (found == categoryIds.cend()) {
                    // A new category waits for the rows before it, whose messages come first.
                    co_await writer.drain();
                    try {
                        QFuture<qint64> adding = database.addCategory(row.categoryName, key);
                        const qint64 newId = co_await adding;
                        found = categoryIds.insert(lookupName, newId);
                    } catch (...) {
                        // The lookup stays as it was, so a later row with this name tries again.
                        result.errors.append(importRowMessage(record + 1, kRowCategoryFailedBefore + row.categoryName +
                                                                              kRowCategoryFailedAfter));
                    }
                }
                if (found != categoryIds.cend())
                    row.values.insert(VaultColumns::kCategoryId, *found);
            }
            writer.addSaving(record, database.addPassword(std::move(row.values), key));
        }
        co_await writer.drain();
    } catch (...) {
        result.errors.append(kUnexpectedError + errorText(std::current_exception()));
    }
    co_return result;
}

} // namespace

CsvImportService::CsvImportService(AppContext& context, QObject* parent)
    : QObject(parent)
    , m_database(context.database())
    , m_fileDialogs(context.fileDialogs())
    , m_crypto(&context.random())
{
}

std::optional<QString> CsvImportService::pickCsvFile()
{
    return m_fileDialogs.openFile(QString(), QStringLiteral("csv"));
}

QCoro::Task<ImportResult> CsvImportService::importPasswordsFromCsv(QString filePath, VaultKey key)
{
    return runImport(m_database, m_crypto, std::move(filePath), std::move(key), QPointer<CsvImportService>(this));
}
