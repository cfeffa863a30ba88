/*
 * Reads the vault back as plain text for comparison and sets up the conditions a test needs. The
 * readers wait for the store's asynchronous queries and decrypt each field with the caller's key,
 * so results don't depend on ciphertext. SQL goes through a separate SQLite connection to the same
 * database file, and SQL or file-writing failures throw so a broken setup stops the test.
 */
#include "vault_fixture.h"

#include "crypto/crypto_service.h"
#include "store/database_helper.h"
#include "test_context.h"
#include "test_files.h"

#include <QCoroFuture>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <algorithm>
#include <stdexcept>

namespace VaultFixture {

QList<QStringList> entries(TestContext& test, const VaultKey& key)
{
    const CryptoService crypto;
    // Maps category id to decrypted name, so each entry's category_id can be resolved without
    // another query.
    QHash<qint64, QString> names;
    for (const Record& category : waitFor(test->database().getAllCategories()))
        names.insert(category.value(QStringLiteral("id")).toLongLong(),
                     crypto.decrypt(category.value(QStringLiteral("name")).toString(), key));

    RecordList records = waitFor(test->database().getAllPasswords());
    // Compares ids as numbers, so 10 sorts after 9.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.value(QStringLiteral("id")).toLongLong() < b.value(QStringLiteral("id")).toLongLong();
    });
    QList<QStringList> result;
    for (const Record& record : records) {
        QStringList row;
        for (const char* field : {"site", "url", "username", "password", "notes"})
            row.append(crypto.decrypt(record.value(QString::fromLatin1(field)).toString(), key));
        const QVariant categoryId = record.value(QStringLiteral("category_id"));
        // An entry without a category gets an empty string, and so does one whose id is missing
        // from the map.
        row.append(categoryId.isNull() ? QString() : names.value(categoryId.toLongLong()));
        result.append(row);
    }
    return result;
}

QStringList categoryNames(TestContext& test, const VaultKey& key)
{
    const CryptoService crypto;
    QStringList names;
    for (const Record& category : waitFor(test->database().getAllCategories()))
        names.append(crypto.decrypt(category.value(QStringLiteral("name")).toString(), key));
    names.sort();
    return names;
}

void runSql(TestContext& test, const QString& statement)
{
    waitFor(test->database().open());
    // A unique name matters because addDatabase replaces an existing connection of the same name.
    // The inner block destroys db and query before removeDatabase, which needs the connection to
    // be unused.
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(test->database().databasePath());
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        QSqlQuery query(db);
        if (!query.exec(statement))
            throw std::runtime_error(query.lastError().text().toStdString());
    }
    QSqlDatabase::removeDatabase(name);
}

QString csvFixture(const QString& name)
{
    return QDir(qEnvironmentVariable("VZ_TEST_DATA")).filePath(QStringLiteral("csv/") + name);
}

QString writeFile(TestContext& test, const QString& name, const QByteArray& bytes)
{
    const QString path = QDir(test.folder()).filePath(name);
    if (!::writeFile(path, bytes))
        throw std::runtime_error("cannot write test file");
    return path;
}

} // namespace VaultFixture
