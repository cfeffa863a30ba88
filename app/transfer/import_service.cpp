#include "transfer/import_service.h"

#include "context/app_context.h"
#include "platform/file_dialogs.h"
#include "protocol/errors.h"
#include "store/database_helper.h"
#include "store/vault_columns.h"
#include "transfer/csv_reader.h"
#include "utils/case_fold.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <deque>

namespace {

const QString kFileCompletelyEmpty = QStringLiteral("El archivo CSV está completamente vacío.");
const QString kOnlyHeader = QStringLiteral("El archivo CSV está vacío o solo contiene la cabecera.");
const QString kMissingColumns =
    QStringLiteral("El archivo CSV debe contener, como mínimo, las columnas: 'site', 'username', 'password'.");
const QString kUnexpectedError = QStringLiteral("Ocurrió un error inesperado al procesar el archivo: ");
const QString kRowMalformed = QStringLiteral("Ignorada por tener un formato incorrecto o columnas faltantes.");
const QString kRowEmpty = QStringLiteral("Ignorada por estar completamente vacía.");
const QString kRowCategoryFailedBefore = QStringLiteral("No se pudo crear la categoría '");
const QString kRowCategoryFailedAfter = QStringLiteral("'.");
const QString kRowSaveFailed = QStringLiteral("Error al guardar en la base de datos: ");
const QString kSiteFallback = QStringLiteral("Importado (sin sitio)");

QString rowMessage(qsizetype recordNumber, const QString& text)
{
    return QStringLiteral("Fila ") + QString::number(recordNumber) + QStringLiteral(": ") + text;
}

// Files saved by some editors start with a byte-order mark, which the decoder drops; one more (or one
// in the middle of a cell) counts as white space, so that a header name next to it still matches.
bool isWhiteSpace(QChar c)
{
    return c.isSpace() || c == QChar(0xFEFF);
}

QString trimWhiteSpace(QStringView text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && isWhiteSpace(text[first]))
        ++first;
    while (last > first && isWhiteSpace(text[last - 1]))
        --last;
    return text.sliced(first, last - first).toString();
}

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
    result.blank = std::all_of(text.cbegin(), text.cend(), isWhiteSpace);
    if (!result.blank)
        result.records = CsvReader::read(text);
    return result;
}

struct Columns
{
    qsizetype site = -1;
    qsizetype username = -1;
    qsizetype password = -1;
    qsizetype url = -1;
    qsizetype notes = -1;
    qsizetype category = -1;

    bool hasRequired() const { return site >= 0 && username >= 0 && password >= 0; }
    qsizetype requiredCells() const { return std::max({site, username, password}) + 1; }
};

Columns findColumns(const CsvTable& records)
{
    Columns columns;
    const std::pair<const char16_t*, qsizetype Columns::*> names[] = {
        {u"site", &Columns::site}, {u"username", &Columns::username}, {u"password", &Columns::password},
        {u"url", &Columns::url},   {u"notes", &Columns::notes},       {u"category", &Columns::category},
    };
    for (qsizetype i = 0; i < records.cellCount(0); ++i) {
        const QString name = trimWhiteSpace(records.cell(0, i).toString().toLower());
        for (const auto& [columnName, position] : names) {
            if (columns.*position < 0 && name == QStringView(columnName))
                columns.*position = i;
        }
    }
    return columns;
}

// A row on its way: its entry handed to the database, or the message it was skipped with.
struct PendingRow
{
    qsizetype index = 0;
    std::optional<QFuture<qint64>> save;
    QString message;
};

constexpr qsizetype kRowsAhead = 32;
constexpr std::chrono::milliseconds kLongestBusyStretch{10};

QString cellOrEmpty(const CsvTable& records, qsizetype record, qsizetype position)
{
    return position >= 0 && position < records.cellCount(record) ? records.cell(record, position).toString()
                                                                 : QString();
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

        const Columns columns = findColumns(records);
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

        // Entries are handed to the database a few rows ahead of the row whose outcome is taken, so
        // that its thread never waits for this one between two inserts. It still runs them one by
        // one in file order, and outcomes (messages, count, progress) are taken in file order too.
        std::deque<PendingRow> pending;
        QElapsedTimer sinceLastPause;
        sinceLastPause.start();
        qsizetype next = 1;
        while (next < records.recordCount() || !pending.empty()) {
            bool settleOldest = next >= records.recordCount() || qsizetype(pending.size()) >= kRowsAhead;
            if (!settleOldest) {
                const qsizetype index = next;
                const qsizetype recordNumber = index + 1;
                if (records.cellCount(index) < columns.requiredCells()) {
                    pending.push_back({index, std::nullopt, rowMessage(recordNumber, kRowMalformed)});
                    ++next;
                    continue;
                }
                const QString site = records.cell(index, columns.site).toString();
                const QString username = records.cell(index, columns.username).toString();
                const QString password = records.cell(index, columns.password).toString();
                if (site.isEmpty() && username.isEmpty() && password.isEmpty()) {
                    pending.push_back({index, std::nullopt, rowMessage(recordNumber, kRowEmpty)});
                    ++next;
                    continue;
                }

                std::optional<qint64> categoryId;
                const QString categoryName = trimWhiteSpace(cellOrEmpty(records, index, columns.category));
                if (!categoryName.isEmpty()) {
                    const QString lookupName = foldCase(categoryName);
                    if (const auto found = categoryIds.constFind(lookupName); found != categoryIds.cend()) {
                        categoryId = *found;
                    } else if (!pending.empty()) {
                        // A new category waits for the rows before it, whose messages come first.
                        settleOldest = true;
                    } else {
                        try {
                            QFuture<qint64> adding = database.addCategory(categoryName, key);
                            const qint64 newId = co_await adding;
                            categoryIds.insert(lookupName, newId);
                            categoryId = newId;
                        } catch (...) {
                            // The lookup stays as it was, so a later row with this name tries again.
                            result.errors.append(rowMessage(recordNumber, kRowCategoryFailedBefore + categoryName +
                                                                              kRowCategoryFailedAfter));
                        }
                    }
                }

                if (!settleOldest) {
                    QVariantMap values{
                        {VaultColumns::kSite, site.isEmpty() ? kSiteFallback : site},
                        {VaultColumns::kUsername, username},
                        {VaultColumns::kPassword, password},
                        {VaultColumns::kUrl, cellOrEmpty(records, index, columns.url)},
                        {VaultColumns::kNotes, cellOrEmpty(records, index, columns.notes)},
                    };
                    if (categoryId)
                        values.insert(VaultColumns::kCategoryId, *categoryId);
                    pending.push_back({index, database.addPassword(std::move(values), key), QString()});
                    ++next;
                    continue;
                }
            }

            PendingRow row = std::move(pending.front());
            pending.pop_front();
            if (row.save) {
                try {
                    co_await *row.save;
                    ++result.successCount;
                } catch (...) {
                    result.errors.append(
                        rowMessage(row.index + 1, kRowSaveFailed + errorText(std::current_exception())));
                }
            } else {
                result.errors.append(row.message);
            }
            if (progress)
                Q_EMIT progress->progressChanged(int(row.index), result.totalRows);

            // When the database keeps ahead, no wait above ever suspends; let the interface breathe.
            if (sinceLastPause.elapsed() >= kLongestBusyStretch.count()) {
                QTimer pause;
                pause.setSingleShot(true);
                pause.start(0);
                co_await pause;
                sinceLastPause.restart();
            }
        }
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
