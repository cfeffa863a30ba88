/*
 * Turns the records of a CSV file with site, username and password columns into row plans, without
 * storing anything. findImportColumns() takes the positions from the header, and planImportRow()
 * uses them to build either a plan with values or one that holds only a skip message. Check
 * hasRequired() in between: planImportRow() reads the three required cells without testing for -1.
 * The message functions also serve the planner for foreign files.
 */
#include "transfer/import_plan.h"

#include "crypto/totp.h"
#include "protocol/errors.h"
#include "store/vault_columns.h"

#include <algorithm>
#include <utility>

namespace {

const QString kRowMalformed = QStringLiteral("Ignorada por tener un formato incorrecto o columnas faltantes.");
const QString kRowEmpty = QStringLiteral("Ignorada por estar completamente vacía.");
// Ends in a space because the parser's own message is appended to it.
const QString kRowBadTotp = QStringLiteral("Ignorada por tener un código de un solo uso no válido. ");
const QString kSiteFallback = QStringLiteral("Importado (sin sitio)");

// Files saved by some editors start with a byte-order mark, which the decoder drops; one more (or one
// in the middle of a cell) counts as white space.
bool isWhiteSpace(QChar c)
{
    return c.isSpace() || c == QChar(0xFEFF);
}

QString cellOrEmpty(const CsvTable& records, qsizetype record, qsizetype position)
{
    // Covers both a column the header lacks (-1) and a row that ends before it.
    return position >= 0 && position < records.cellCount(record) ? records.cell(record, position).toString()
                                                                 : QString();
}

ImportRowPlan skipped(qsizetype recordNumber, const QString& reason)
{
    ImportRowPlan plan;
    plan.number = recordNumber;
    plan.skipMessage = importRowMessage(recordNumber, reason);
    return plan;
}

} // namespace

bool ImportColumns::hasRequired() const
{
    return site >= 0 && username >= 0 && password >= 0;
}

qsizetype ImportColumns::requiredCells() const
{
    // Positions count from 0, so site 0, username 3 and password 1 need 4 cells. Optional columns
    // are left out, so a row that stops before them is still accepted.
    return std::max({site, username, password}) + 1;
}

ImportColumns findImportColumns(const CsvTable& records)
{
    ImportColumns columns;
    const std::pair<const char16_t*, qsizetype ImportColumns::*> names[] = {
        {u"site", &ImportColumns::site},         {u"username", &ImportColumns::username},
        {u"password", &ImportColumns::password}, {u"url", &ImportColumns::url},
        {u"notes", &ImportColumns::notes},       {u"category", &ImportColumns::category},
        {u"totp", &ImportColumns::totp},
    };
    for (qsizetype i = 0; i < records.cellCount(0); ++i) {
        const QString name = trimImportWhiteSpace(records.cell(0, i).toString().toLower());
        for (const auto& [columnName, position] : names) {
            // A position already set is kept, which is how the first of two equal names wins.
            if (columns.*position < 0 && name == QStringView(columnName))
                columns.*position = i;
        }
    }
    return columns;
}

ImportRowPlan planImportRow(const CsvTable& records, qsizetype record, const ImportColumns& columns)
{
    // Record 0 is the header, so the first data row, record 1, is called row 2 in messages.
    const qsizetype recordNumber = record + 1;
    // Has to come before the three reads below, which rely on those cells being there.
    if (records.cellCount(record) < columns.requiredCells())
        return skipped(recordNumber, kRowMalformed);
    const QString site = records.cell(record, columns.site).toString();
    const QString username = records.cell(record, columns.username).toString();
    const QString password = records.cell(record, columns.password).toString();
    // The cells are not trimmed, so a single space counts as content; a row with just a password
    // is kept too.
    if (site.isEmpty() && username.isEmpty() && password.isEmpty())
        return skipped(recordNumber, kRowEmpty);

    ImportRowPlan plan;
    plan.number = recordNumber;
    plan.values = {
        {VaultColumns::kSite, site.isEmpty() ? kSiteFallback : site},
        {VaultColumns::kUsername, username},
        {VaultColumns::kPassword, password},
        {VaultColumns::kUrl, cellOrEmpty(records, record, columns.url)},
        {VaultColumns::kNotes, cellOrEmpty(records, record, columns.notes)},
    };
    plan.categoryName = trimImportWhiteSpace(cellOrEmpty(records, record, columns.category));
    QString totp = cellOrEmpty(records, record, columns.totp);
    // A secret of white space alone counts as none, rather than as an invalid one that would cost
    // the whole row.
    if (!isImportBlank(totp)) {
        try {
            plan.values.insert(VaultColumns::kTotp, Totp::toUri(Totp::parse(totp)));
        } catch (const AppError& error) {
            // Returns a new plan with only the number and the message, so none of the values
            // gathered above are passed on. The planner for foreign files differs: it keeps such a
            // row and moves the secret to the notes.
            return skipped(recordNumber, kRowBadTotp + error.message());
        }
    }
    return plan;
}

bool isImportBlank(QStringView text)
{
    // Also true for an empty text, which is why callers need no separate test for one.
    return std::all_of(text.cbegin(), text.cend(), isWhiteSpace);
}

QString trimImportWhiteSpace(QStringView text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    // The two ends never cross, so a text of only white space gives an empty string.
    while (first < last && isWhiteSpace(text[first]))
        ++first;
    while (last > first && isWhiteSpace(text[last - 1]))
        --last;
    return text.sliced(first, last - first).toString();
}

QString importRowMessage(qsizetype record, const QString& text)
{
    return importRowMessage(kRowWord, record, text);
}

QString importRowMessage(QStringView word, qsizetype number, const QString& text)
{
    // "Elemento", 3 and "x" give "Elemento 3: x".
    return word + u' ' + QString::number(number) + QStringLiteral(": ") + text;
}
