#pragma once

#include "crypto/vault_key.h"
#include "store/database_helper.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

class AppContext;
class FileDialogs;

// Writes the whole vault, decrypted, to a plain CSV file that the import reads back. The identity
// check and the warning before it belong to the settings screen; this service only turns the vault
// into text and the text into a file.
class ExportService
{
public:
    // The save dialog's title, suggested name and filter.
    static inline const QString kSaveDialogTitle = QStringLiteral("Guardar exportación de contraseñas");
    static inline const QString kSuggestedFileName = QStringLiteral("vuvize_vault_export.csv");
    static inline const QString kFileExtension = QStringLiteral("csv");
    // The first row of every export.
    static const QStringList kHeader;

    explicit ExportService(AppContext& context);

    // The complete CSV text of the live entries, in the order the database lists them. Decryption runs
    // on the worker threads. Throws AppError when the database fails; a field that does not decrypt only puts
    // the decryption failure marker in its cell.
    QCoro::Task<QString> createCsvExport(VaultKey key);

    // Asks for the destination with the save dialog and writes the text there as UTF-8 without a
    // byte-order mark, readable by the user only, replacing an earlier file only once the new one is
    // complete on disk. False when the dialog was cancelled; a failed write writes a console line
    // and throws AppError (an earlier file at that path is then left as it was). It takes the text
    // over: the text (for every holder of it) and its bytes are wiped from memory before it returns.
    // A plain release would not do: the worker that built the text may still hold a copy of it in its
    // result for a moment, and would then free it unwiped.
    QCoro::Task<bool> saveCsvFile(QString csvText);

    // The CSV text for these records; the pure step behind createCsvExport.
    static QString buildCsv(const QList<SealedEntry>& entries, const RecordList& categories, const VaultKey& key);

private:
    DatabaseHelper& m_database;
    FileDialogs& m_fileDialogs;
};
