#pragma once

#include "transfer/foreign_login.h"
#include "transfer/import_plan.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

// What an import from another program's export will do, worked out before anything is written:
// shown as the preview, then carried out row by row as it stands.
struct ImportPreview
{
    QString formatName;
    QStringView rowWord = kRowWord; // how messages name a row: "Fila" (CSV) or "Elemento" (JSON)
    int totalRows = 0;              // rows (or items) of the file, empty lines left aside
    std::vector<ImportRowPlan> rows;
    int toAdd = 0;             // entries that will be stored
    int duplicates = 0;        // entries the vault already has
    int skipped = 0;           // rows left out with a message
    QStringList messages;      // every row message, in row order: why a row is left out or remarked
    QStringList newCategories; // categories the import will create, as the file first names them
};

// Applies the import's rules to the logins of a foreign file, one by one in file order:
// - an empty site becomes "Importado (sin sitio)";
// - a login with neither user name nor password is left out;
// - a one-time secret is stored in its canonical form; one that is no valid secret goes into the
//   notes as "TOTP: …", so that it is never lost, and the row says so;
// - an entry the vault already has (same site, user name and password), or that an earlier row
//   adds, is counted as a duplicate and not stored again;
// - times the file gives are kept when they fall between 1990 and the present.
class ForeignImportPlanner
{
public:
    // `vaultEntries`: fingerprints of the vault's entries; `vaultCategories`: the case-folded names
    // of its categories; `nowUs`: the present, for judging the file's times.
    ForeignImportPlanner(QString formatName, QStringView rowWord, QSet<QByteArray> vaultEntries,
                         QSet<QString> vaultCategories, qint64 nowUs);

    // `number`: how messages name the row (its record number, or the item's).
    void add(qsizetype number, ForeignLogin login);
    ImportPreview take() { return std::move(m_preview); }

    // What makes two entries the same: site, user name and password, exactly.
    static QByteArray fingerprint(const QString& site, const QString& username, const QString& password);

private:
    void skip(qsizetype number, const QString& reason);

    ImportPreview m_preview;
    QSet<QByteArray> m_entries;
    QSet<QString> m_categories;
    qint64 m_nowUs;
};
