#pragma once

#include <QStringList>

// The outcome of one import, as the import screen shows it.
struct ImportResult
{
    int totalRows = 0;    // records after the header, whatever became of them
    int successCount = 0; // entries stored
    QStringList errors;   // fatal and row messages, in the order they arose
    // Entries of another program's export that the vault already had, left out (the own format
    // stores every row it can, so it never counts any).
    int duplicateCount = 0;
};
