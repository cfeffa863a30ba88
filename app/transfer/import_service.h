#pragma once

#include "crypto/crypto_service.h"
#include "crypto/vault_key.h"
#include "transfer/import_result.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

class AppContext;
class DatabaseHelper;
class FileDialogs;

// Turns a CSV file into vault entries, creating missing categories on the way. It never stops at a
// bad row: each skipped or partly imported row leaves a message in the result and the import goes on.
//
// The file is read, decoded and split on a worker; the entries are then stored one by one, in file
// order, on the database thread, while the interface thread stays free to show progressChanged().
class CsvImportService : public QObject
{
    Q_OBJECT

public:
    explicit CsvImportService(AppContext& context, QObject* parent = nullptr);

    // The open-file dialog, limited to .csv files, with the system's own title. nullopt: cancelled.
    std::optional<QString> pickCsvFile();

    // Never throws: every failure ends up in the result's messages. The import does not depend on
    // this object staying alive: if it is destroyed meanwhile (the screen was closed) the import
    // still runs to its end and only the progress signals stop.
    QCoro::Task<ImportResult> importPasswordsFromCsv(QString filePath, VaultKey key);

Q_SIGNALS:
    // Emitted once with rowsDone 0 when the file has been split into records, then after each record.
    void progressChanged(int rowsDone, int rowsTotal);

private:
    DatabaseHelper& m_database;
    FileDialogs& m_fileDialogs;
    CryptoService m_crypto;
};
