#include "transfer/import_service.h"

#include "context/app_context.h"
#include "platform/file_dialogs.h"
#include "protocol/clock.h"
#include "protocol/errors.h"
#include "store/database_helper.h"
#include "store/entry_decryption_service.h"
#include "store/vault_columns.h"
#include "transfer/bitwarden_json.h"
#include "transfer/csv_reader.h"
#include "transfer/foreign_formats.h"
#include "transfer/import_writer.h"
#include "transfer/rfc4180_reader.h"
#include "utils/case_fold.h"

#include <QCoroFuture>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QString kFileCompletelyEmpty = u"El archivo CSV está completamente vacío."_s;
const QString kOnlyHeader = u"El archivo CSV está vacío o solo contiene la cabecera."_s;
const QString kMissingColumns =
    u"El archivo CSV debe contener, como mínimo, las columnas: 'site', 'username', 'password'."_s;
const QString kRecognisedFormats = u"También se pueden importar las exportaciones de: %1."_s;
const QString kUnexpectedError = u"Ocurrió un error inesperado al procesar el archivo: "_s;
const QString kTooLarge = u"El archivo ocupa más de 64 MB y no parece una exportación de contraseñas. "
                          u"No se ha importado nada."_s;
const QString kUnclosedQuote = u"El archivo termina dentro de un texto entre comillas: puede estar incompleto o "
                               u"dañado. No se ha importado nada."_s;
const QString kNoItems = u"La exportación no contiene ningún elemento."_s;
const QString kRowCategoryFailedBefore = u"No se pudo crear la categoría '"_s;
const QString kRowCategoryFailedAfter = u"'."_s;

// What a file turned out to be, read on a worker.
struct FileContents
{
    QString refusal; // the file cannot be imported at all: the only message
    bool blank = false;
    bool own = false;
    CsvTable records; // the own format's records
    // Another program's export: its logins in file order, the first one numbered `firstNumber`.
    QString formatName;
    QStringView rowWord = kRowWord;
    qsizetype firstNumber = 0;
    std::vector<ForeignLogin> logins;
};

// The file's bytes; nullopt when it holds more than the import takes.
std::optional<QByteArray> readBytes(const QString& path)
{
    // Unbuffered: the device's own buffer would keep a copy of the passwords, freed unwiped.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw AppError(u"no se pudo leer el archivo: "_s + file.errorString());
    // A file that says it is too large is not read at all; a device or a growing file reports no
    // size to trust, so at most one byte past the limit is read.
    if (!file.isSequential() && file.size() > CsvImportService::kLargestFile)
        return std::nullopt;
    QByteArray bytes = file.read(CsvImportService::kLargestFile + 1);
    if (file.error() != QFileDevice::NoError)
        throw AppError(u"no se pudo leer el archivo: "_s + file.errorString());
    if (bytes.size() > CsvImportService::kLargestFile) {
        secureWipe(bytes);
        return std::nullopt;
    }
    return bytes;
}

QString firstLine(QStringView text)
{
    const qsizetype end = text.indexOf(u'\n');
    return (end < 0 ? text : text.first(end)).toString();
}

bool looksLikeJson(QStringView text)
{
    for (const QChar c : text) {
        if (!c.isSpace() && c != QChar(0xFEFF))
            return c == u'{' || c == u'[';
    }
    return false;
}

// The file's contents come back to the interface thread behind a pointer: tens of thousands of logins
// are neither copied out of the future nor released there.
using SharedContents = std::shared_ptr<FileContents>;

FileContents readFileContents(const QString& path)
{
    FileContents contents;
    std::optional<QByteArray> read = readBytes(path);
    if (!read) {
        contents.refusal = kTooLarge;
        return contents;
    }
    QByteArray bytes = std::move(*read);
    const auto forgetBytes = qScopeGuard([&bytes] { secureWipe(bytes); });

    // Stateless: a sequence cut off at the end of the file is an error too, not a pending state. One
    // leading byte-order mark is dropped, so that a quoted first header cell still reads as quoted.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    const auto forgetText = qScopeGuard([&text] { releaseText(text); });
    if (decoder.hasError())
        throw AppError(u"el archivo no es texto UTF-8 válido"_s);
    if (isImportBlank(text)) {
        contents.blank = true;
        return contents;
    }

    if (looksLikeJson(text)) {
        BitwardenJson::Contents json = BitwardenJson::read(bytes);
        if (!json.refusal.isEmpty()) {
            contents.refusal = json.refusal;
        } else if (json.items.empty()) {
            contents.refusal = kNoItems;
        } else {
            contents.formatName = u"Bitwarden (JSON)"_s;
            contents.rowWord = kItemWord;
            contents.firstNumber = 1;
            contents.logins = std::move(json.items);
        }
        return contents;
    }

    // The own format is recognised by its own dialect's reading of the header, as it always was;
    // only a header that is not the own format's is read as another program's.
    const QString header = firstLine(text);
    const ImportColumns ownColumns = findImportColumns(CsvReader::read(header));
    const ForeignCsvFormat* format = nullptr;
    if (!ownColumns.hasRequired()) {
        const CsvTable foreignHeader = Rfc4180Reader::read(header).table;
        if (foreignHeader.recordCount() > 0)
            format = ForeignCsvFormat::detect(foreignHeader.record(0));
    }
    if (!format) {
        contents.own = true;
        contents.records = CsvReader::read(text);
        return contents;
    }

    Rfc4180Reader::Records records = Rfc4180Reader::read(text);
    if (records.unclosedQuote) {
        contents.refusal = kUnclosedQuote;
        return contents;
    }
    const CsvTable& table = records.table;
    if (table.recordCount() < 2) {
        contents.refusal = kOnlyHeader;
        return contents;
    }
    contents.formatName = format->name;
    contents.firstNumber = 2;
    const ForeignCsvFormat::Columns columns = ForeignCsvFormat::columnsOf(table.record(0));
    contents.logins.reserve(std::size_t(table.recordCount() - 1));
    for (qsizetype record = 1; record < table.recordCount(); ++record)
        contents.logins.push_back(format->map(ForeignRow{table, record, columns}));
    return contents;
}

SharedContents readImportFile(const QString& path)
{
    return std::make_shared<FileContents>(readFileContents(path));
}

// Runs on a worker, which also lets go of the file's logins and the vault's decrypted entries.
std::shared_ptr<ImportPreview> planForeignImport(SharedContents shared, DecryptedList entries, QSet<QString> categories,
                                                 qint64 nowUs)
{
    FileContents contents = std::move(*shared);
    shared.reset();
    QSet<QByteArray> fingerprints;
    fingerprints.reserve(entries.size());
    for (const DecryptedEntry& entry : entries) {
        fingerprints.insert(ForeignImportPlanner::fingerprint(entry.site, entry.username, entry.password));
    }
    ForeignImportPlanner planner(contents.formatName, contents.rowWord, std::move(fingerprints), std::move(categories),
                                 nowUs);
    entries.clear();
    qsizetype number = contents.firstNumber;
    for (ForeignLogin& login : contents.logins)
        planner.add(number++, std::move(login));
    return std::make_shared<ImportPreview>(planner.take());
}

// Case-folded name → id of the vault's categories; a name met twice keeps the category fetched later.
QCoro::Task<QHash<QString, qint64>> categoryLookup(DatabaseHelper& database, const CryptoService& crypto,
                                                   const VaultKey& key)
{
    QHash<QString, qint64> ids;
    QFuture<RecordList> fetching = database.getAllCategories();
    const RecordList categories = co_await fetching;
    for (const Record& category : categories) {
        const QString name = crypto.decrypt(category.value(VaultColumns::kName).toString(), key);
        ids.insert(foldCase(name), category.value(VaultColumns::kId).toLongLong());
    }
    co_return ids;
}

// Stores `count` rows, taking each from rowAt(i) in order: categories are created on first use,
// skipped rows leave their messages, and every row's outcome lands in `result` in row order.
QCoro::Task<> storeRows(DatabaseHelper& database, const CryptoService& crypto, const VaultKey& key,
                        ImportResult& result, qsizetype count, std::function<ImportRowPlan(qsizetype)> rowAt,
                        QStringView rowWord, QPointer<CsvImportService> progress)
{
    if (progress)
        Q_EMIT progress->progressChanged(0, int(count));
    auto lookup = categoryLookup(database, crypto, key);
    QHash<QString, qint64> categoryIds = co_await lookup;

    ImportWriter writer(
        result,
        [progress, total = int(count)](int rowsDone) {
            if (progress)
                Q_EMIT progress->progressChanged(rowsDone, total);
        },
        rowWord);
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype ordinal = i + 1;
        ImportRowPlan row = rowAt(i);
        if (!writer.hasRoom())
            co_await writer.makeRoom();
        if (row.duplicate) {
            ++result.duplicateCount;
            writer.addSkipped(ordinal, QString());
            continue;
        }
        if (!row.skipMessage.isEmpty()) {
            writer.addSkipped(ordinal, std::move(row.skipMessage));
            continue;
        }
        if (!row.categoryName.isEmpty()) {
            const QString lookupName = foldCase(row.categoryName);
            auto found = categoryIds.constFind(lookupName);
            if (found == categoryIds.cend()) {
                // A new category waits for the rows before it, whose messages come first.
                co_await writer.drain();
                if (!row.notice.isEmpty())
                    result.errors.append(std::exchange(row.notice, QString()));
                try {
                    QFuture<qint64> adding = database.addCategory(row.categoryName, key);
                    const qint64 newId = co_await adding;
                    found = categoryIds.insert(lookupName, newId);
                } catch (...) {
                    // The lookup stays as it was, so a later row with this name tries again.
                    result.errors.append(importRowMessage(
                        rowWord, row.number, kRowCategoryFailedBefore + row.categoryName + kRowCategoryFailedAfter));
                }
            }
            if (found != categoryIds.cend())
                row.values.insert(VaultColumns::kCategoryId, *found);
        }
        writer.addSaving(ordinal, row.number, database.addPassword(std::move(row.values), key), std::move(row.notice));
    }
    co_await writer.drain();
}

// Everything an import needs is taken by value, so that it can finish after the screen that
// started it (and the service it owned) is gone.
QCoro::Task<ImportResult> runPrepared(DatabaseHelper& database, CryptoService crypto, PreparedImport prepared,
                                      VaultKey key, QPointer<CsvImportService> progress)
{
    ImportResult result;
    try {
        switch (prepared.kind) {
        case PreparedImport::Kind::Finished:
            co_return std::move(prepared.result);
        case PreparedImport::Kind::Own: {
            const CsvTable& records = prepared.ownRecords;
            if (records.recordCount() < 2) {
                result.errors.append(kOnlyHeader);
                co_return result;
            }
            result.totalRows = int(records.recordCount() - 1);
            const ImportColumns columns = findImportColumns(records);
            if (!columns.hasRequired()) {
                result.errors.append(kMissingColumns);
                result.errors.append(kRecognisedFormats.arg(ForeignCsvFormat::names().join(u"; "_s)));
                co_return result;
            }
            auto storing = storeRows(
                database, crypto, key, result, records.recordCount() - 1,
                [&records, &columns](qsizetype i) { return planImportRow(records, i + 1, columns); }, kRowWord,
                progress);
            co_await storing;
            break;
        }
        case PreparedImport::Kind::Foreign: {
            ImportPreview& preview = prepared.preview;
            result.totalRows = preview.totalRows;
            auto storing = storeRows(
                database, crypto, key, result, qsizetype(preview.rows.size()),
                [&preview](qsizetype i) { return std::move(preview.rows[std::size_t(i)]); }, preview.rowWord, progress);
            co_await storing;
            break;
        }
        }
    } catch (...) {
        result.errors.append(kUnexpectedError + errorText(std::current_exception()));
    }
    co_return result;
}

QCoro::Task<PreparedImport> prepare(DatabaseHelper& database, qint64 nowUs, QString filePath, VaultKey key)
{
    PreparedImport prepared;
    try {
        QFuture<SharedContents> reading = QtConcurrent::run(readImportFile, filePath);
        SharedContents contents = co_await reading;
        reading = QFuture<SharedContents>(); // the pointer above is the only holder
        if (contents->blank) {
            prepared.result.errors.append(kFileCompletelyEmpty);
            co_return prepared;
        }
        if (!contents->refusal.isEmpty()) {
            prepared.result.errors.append(contents->refusal);
            co_return prepared;
        }
        if (contents->own) {
            prepared.kind = PreparedImport::Kind::Own;
            prepared.ownRecords = std::move(contents->records);
            co_return prepared;
        }

        // Duplicates are judged against the vault as it is now, new categories against its names.
        auto decrypting = EntryDecryptionService::loadPasswords(database, key);
        DecryptedList entries = co_await decrypting;
        const CryptoService crypto;
        auto lookingUp = categoryLookup(database, crypto, key);
        const QHash<QString, qint64> categoryIds = co_await lookingUp;
        QSet<QString> categoryNames(categoryIds.keyBegin(), categoryIds.keyEnd());

        QFuture<std::shared_ptr<ImportPreview>> planning = QtConcurrent::run(
            planForeignImport, std::move(contents), std::move(entries), std::move(categoryNames), nowUs);
        const std::shared_ptr<ImportPreview> preview = co_await planning;
        prepared.preview = std::move(*preview);
        prepared.kind = PreparedImport::Kind::Foreign;
    } catch (...) {
        prepared = PreparedImport();
        prepared.result.errors.append(kUnexpectedError + errorText(std::current_exception()));
    }
    co_return prepared;
}

} // namespace

CsvImportService::CsvImportService(AppContext& context, QObject* parent)
    : QObject(parent)
    , m_database(context.database())
    , m_fileDialogs(context.fileDialogs())
    , m_clock(context.clock())
    , m_crypto(&context.random())
{
}

std::optional<QString> CsvImportService::pickCsvFile()
{
    return m_fileDialogs.openFile(QString(), u"csv json"_s);
}

QCoro::Task<PreparedImport> CsvImportService::prepareImport(QString filePath, VaultKey key)
{
    return prepare(m_database, m_clock.nowMicrosecondsSinceEpoch(), std::move(filePath), std::move(key));
}

QCoro::Task<ImportResult> CsvImportService::runImport(PreparedImport prepared, VaultKey key)
{
    return runPrepared(m_database, m_crypto, std::move(prepared), std::move(key), QPointer<CsvImportService>(this));
}

QCoro::Task<PreparedImport> CsvImportService::importOrPrepare(QString filePath, VaultKey key)
{
    // The service may go while the file is read (the screen was left): an import of the own
    // format goes on with what it took, as one that had begun storing would.
    DatabaseHelper& database = m_database;
    CryptoService crypto = m_crypto;
    QPointer<CsvImportService> self(this);
    auto preparing = prepare(database, m_clock.nowMicrosecondsSinceEpoch(), filePath, key);
    PreparedImport prepared = co_await preparing;
    if (prepared.kind != PreparedImport::Kind::Own)
        co_return prepared;
    auto running = runPrepared(database, crypto, std::move(prepared), std::move(key), self);
    PreparedImport finished;
    finished.result = co_await running;
    co_return finished;
}

QCoro::Task<ImportResult> CsvImportService::importPasswordsFromCsv(QString filePath, VaultKey key)
{
    DatabaseHelper& database = m_database;
    CryptoService crypto = m_crypto;
    QPointer<CsvImportService> self(this);
    auto preparing = importOrPrepare(std::move(filePath), key);
    PreparedImport prepared = co_await preparing;
    auto running = runPrepared(database, crypto, std::move(prepared), std::move(key), self);
    co_return co_await running;
}
