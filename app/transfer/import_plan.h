#pragma once

#include "crypto/secure_memory.h"
#include "transfer/csv_table.h"

#include <QString>
#include <QStringView>
#include <QVariantMap>

// What the import makes of a CSV file, row by row, before anything is stored: pure functions of the
// file's records, so that the import itself only carries them out.

// Where the header put the columns the import knows; -1 for a missing one.
struct ImportColumns
{
    qsizetype site = -1;
    qsizetype username = -1;
    qsizetype password = -1;
    qsizetype url = -1;
    qsizetype notes = -1;
    qsizetype category = -1;
    qsizetype totp = -1;

    bool hasRequired() const;
    // Cells a row needs for every required column to be there.
    qsizetype requiredCells() const;
};

// Reads the header (record 0). Names match without regard to case or surrounding white space; the
// first of two equal names wins.
ImportColumns findImportColumns(const CsvTable& records);

// What one record becomes. A one-time code secret that is not one leaves the row unstored, with
// the reason: the entry is better imported again from a corrected file than stored without it.
struct ImportRowPlan
{
    ImportRowPlan() = default;
    ImportRowPlan(const ImportRowPlan&) = default;
    ImportRowPlan(ImportRowPlan&&) noexcept = default;
    ImportRowPlan& operator=(const ImportRowPlan&) = default;
    ImportRowPlan& operator=(ImportRowPlan&&) noexcept = default;
    // A row that is never stored (an import cancelled after its preview) wipes its texts.
    ~ImportRowPlan() { releaseTexts(values); }

    // The row's number in messages: the file's record number (the header is 1), or the item's.
    qsizetype number = 0;
    // Set when the row is not stored: the message it leaves ("Fila N: …").
    QString skipMessage;
    // Set when the row is stored with a remark ("Fila N: …"), which comes before any failure's.
    QString notice;
    // Not stored because the vault (or an earlier row) has the same entry; counted, without a message.
    bool duplicate = false;
    // The entry's fields, without its category (added once the category's id is known).
    QVariantMap values;
    // The row's category name, trimmed; empty for none.
    QString categoryName;
};

ImportRowPlan planImportRow(const CsvTable& records, qsizetype record, const ImportColumns& columns);

// White space as the import sees it: a byte-order mark counts as some, so that a header name next to
// a stray one still matches and a file of nothing else counts as blank.
bool isImportBlank(QStringView text);
QString trimImportWhiteSpace(QStringView text);

// "Fila N: text", where N counts the file's records from 1 (the header is 1).
QString importRowMessage(qsizetype record, const QString& text);
// "<word> N: text": rows of a CSV file are "Fila", items of a JSON export "Elemento".
QString importRowMessage(QStringView word, qsizetype number, const QString& text);
inline constexpr QStringView kRowWord = u"Fila";
inline constexpr QStringView kItemWord = u"Elemento";
