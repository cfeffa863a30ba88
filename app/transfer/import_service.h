#pragma once

#include "crypto/crypto_service.h"
#include "crypto/vault_key.h"
#include "transfer/csv_table.h"
#include "transfer/foreign_import.h"
#include "transfer/import_plan.h"
#include "transfer/import_result.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

class AppContext;
class Clock;
class DatabaseHelper;
class FileDialogs;

// A chosen file, read and understood, before anything is written.
struct PreparedImport
{
    enum class Kind {
        Finished, // nothing to import: `result` says why (an empty file, an encrypted export, …)
        Own,      // the program's own format (or one it does not recognise): imported without preview
        Foreign,  // another program's export: `preview` says what the import will do
    };
    Kind kind = Kind::Finished;
    ImportResult result;
    CsvTable ownRecords;
    ImportPreview preview;
};

// Turns a file into vault entries, creating missing categories on the way. It never stops at a
// bad row: each skipped or partly imported row leaves a message in the result and the import goes on.
//
// Files in the program's own CSV format are imported as they are; the exports of other password
// managers and browsers (see ForeignCsvFormat, BitwardenJson) are first worked out as a preview,
// which the import then carries out. The file is read, decoded and split on a worker; the entries
// are stored one by one, in file order, on the database thread, while the interface thread stays
// free to show progressChanged().
class CsvImportService : public QObject
{
    Q_OBJECT

public:
    explicit CsvImportService(AppContext& context, QObject* parent = nullptr);

    // The open-file dialog, limited to .csv and .json files, with the system's own title.
    // nullopt: cancelled.
    std::optional<QString> pickCsvFile();

    // Reads the file and works out what importing it would do; writes nothing.
    QCoro::Task<PreparedImport> prepareImport(QString filePath, VaultKey key);
    // Carries out a prepared import.
    QCoro::Task<ImportResult> runImport(PreparedImport prepared, VaultKey key);
    // What the import screen does with a chosen file: the own format is imported at once (the
    // result comes back as Kind::Finished), another program's export is only prepared.
    QCoro::Task<PreparedImport> importOrPrepare(QString filePath, VaultKey key);
    // Reads and imports the file, without a preview in between.
    QCoro::Task<ImportResult> importPasswordsFromCsv(QString filePath, VaultKey key);

    // No export of passwords comes near this; a larger file is refused before it is read.
    static constexpr qint64 kLargestFile = 64LL * 1024 * 1024;

    // None of these operations throws: every failure ends up in the result's messages. An import
    // does not depend on this object staying alive: if it is destroyed meanwhile (the screen was
    // closed) the import still runs to its end and only the progress signals stop.

Q_SIGNALS:
    // Emitted once with rowsDone 0 when the rows are known, then after each row.
    void progressChanged(int rowsDone, int rowsTotal);

private:
    DatabaseHelper& m_database;
    FileDialogs& m_fileDialogs;
    Clock& m_clock;
    CryptoService m_crypto;
};
