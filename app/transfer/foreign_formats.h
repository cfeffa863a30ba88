#pragma once

#include "transfer/csv_table.h"
#include "transfer/foreign_login.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

struct ForeignRow;

// The CSV exports of other password managers and browsers, recognised by their header row. Header
// names match without regard to letter case, surrounding blanks or quotes; columns may come in any
// order and other columns are ignored, so that an export with a column added by a newer version
// of its program is still recognised.
class ForeignCsvFormat
{
public:
    using Columns = QHash<QString, qsizetype>; // normalised header name → position (first wins)

    // The format a header row belongs to, or nullptr. Every column a format requires must be
    // there; of several formats that fit, the one that knows the most of the header's names wins.
    static const ForeignCsvFormat* detect(const QStringList& headerCells);
    // The names of the recognised formats, for the message of a file that is none of them.
    static QStringList names();
    static Columns columnsOf(const QStringList& headerCells);
    // A header name as the formats spell theirs: lower case, without surrounding blanks and quotes.
    static QString normalisedName(QStringView cell);

    // One record as a login: the columns' cells, then what the format adds (see `adjust`). An
    // empty line comes back blank.
    ForeignLogin map(const ForeignRow& row) const;

    // The column (normalised name) each field is read from; empty for none.
    struct FieldColumns
    {
        QStringView site;
        QStringView url;
        QStringView username;
        QStringView password;
        QStringView notes;
        QStringView category;
        QStringView totp;
    };

    QString name;                // shown in the preview ("Bitwarden (CSV)")
    QList<QStringView> required; // normalised names
    QList<QStringView> optional; // further names the format writes
    FieldColumns columns;
    // What the columns alone do not say: a site taken from the address, a row that is no login, a
    // category from a folder path, the file's times.
    void (*adjust)(ForeignLogin& login, const ForeignRow& row) = nullptr;
};

// One record of a recognised file, with its cells reachable by column name.
struct ForeignRow
{
    const CsvTable& table;
    qsizetype record;
    const ForeignCsvFormat::Columns& columns;

    // The cell under that (normalised) column name; empty when the column or the cell is missing.
    QString cell(QStringView name) const;
};

// Helpers the formats share, public for the JSON reader and the tests.
namespace ForeignFields {
// No export holds a time before this (1990-01-01, in seconds since the epoch): a column of small
// numbers is something else, and a date before it is not kept.
inline constexpr qint64 kEarliestSeconds = 631152000;
// The host of an address ("https://mail.example.com/login" → "mail.example.com"); an address
// without a scheme is read as https. Empty when there is none.
QString hostOf(const QString& url);
// The text before the first of the separators, trimmed.
QString firstPart(const QString& text, QStringView separators);
// The first of several addresses written in one cell, separated by commas or line breaks.
QString firstUrl(const QString& cell);
// The last part of a folder path written with "/" or "\" ("Trabajo\Correo" → "Correo").
QString lastPathPart(const QString& path);
// A time written as milliseconds or seconds since the epoch, or as ISO 8601 text.
std::optional<qint64> fromMilliseconds(const QString& text);
std::optional<qint64> fromSeconds(const QString& text);
std::optional<qint64> fromIso(const QString& text);
} // namespace ForeignFields
