#pragma once

#include "crypto/vault_key.h"

#include <QList>
#include <QString>
#include <QStringList>

class TestContext;

// Shared steps of the import and export tests, which work on a real vault database.
namespace VaultFixture {

// The live entries, oldest first, as [site, url, username, password, notes, category name]
// (the export's column order), decrypted with `key`.
QList<QStringList> entries(TestContext& test, const VaultKey& key);
// The live categories' decrypted names, sorted.
QStringList categoryNames(TestContext& test, const VaultKey& key);

// Runs one statement on a connection of the test's own beside the store's, to break the vault on
// purpose (triggers that refuse inserts, dropped tables, garbled fields).
void runSql(TestContext& test, const QString& statement);

// Path of a fixture under tests/data/csv.
QString csvFixture(const QString& name);
// Writes `bytes` to a new file in the test's folder and gives its path.
QString writeFile(TestContext& test, const QString& name, const QByteArray& bytes);

} // namespace VaultFixture
