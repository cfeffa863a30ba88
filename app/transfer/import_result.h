#pragma once

#include <QStringList>

// The outcome of one CSV import, as the import screen shows it.
struct ImportResult
{
    int totalRows = 0;    // records after the header, whatever became of them
    int successCount = 0; // entries stored
    QStringList errors;   // fatal and row messages, in the order they arose
};
