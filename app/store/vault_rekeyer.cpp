#include "store/vault_rekeyer.h"

#include "crypto/secure_memory.h"
#include "protocol/errors.h"
#include "store/change_reader.h"
#include "store/native_query.h"
#include "store/vault_columns.h"
#include "store/vault_connection.h"
#include "store/vault_schema.h"

#include <QScopeGuard>
#include <QSqlQuery>

#include <array>

using namespace Qt::StringLiterals;

namespace {

namespace Col = VaultColumns;

// The encrypted texts of each table, as its change records and its columns name them.
const QStringList kEntryFields = Col::names(Col::kEncryptedEntryFields);
const QStringList kCategoryFields{Col::kName};

struct Table
{
    QLatin1StringView name;
    const QStringList& fields;
};

const std::array<Table, 2> kTables{Table{Col::kCategoriesTable, kCategoryFields},
                                   Table{Col::kPasswordsTable, kEntryFields}};

[[noreturn]] void failUndecryptable()
{
    throw AppError(u"Un dato de la bóveda no se pudo descifrar con la clave actual; no se ha cambiado nada."_s);
}

} // namespace

VaultRekeyer::VaultRekeyer(VaultConnection& connection, RandomSource& random)
    : m_connection(connection)
    , m_crypto(&random)
{
}

std::optional<KeyRecord> VaultRekeyer::readRecord()
{
    m_connection.ensureOpen();
    NativeQuery query = m_connection.native(u"SELECT %1, %2, %3, %4 FROM %5"_s.arg(
        Col::kMasterSalt, Col::kMasterHash, Col::kKeyGeneration, Col::kApiToken, Col::kVaultKeyTable));
    if (!query.next())
        return std::nullopt;
    return KeyRecord{query.text(0), query.text(1), query.integer(2), query.isNull(3) ? QString() : query.text(3)};
}

void VaultRekeyer::writeRecord(const KeyRecord& record)
{
    m_connection.ensureOpen();
    m_connection.write(
        u"INSERT OR REPLACE INTO %1 (%2, %3, %4, %5, %6) VALUES (1, ?, ?, ?, ?)"_s.arg(
            Col::kVaultKeyTable, Col::kId, Col::kMasterSalt, Col::kMasterHash, Col::kKeyGeneration, Col::kApiToken),
        {record.salt, record.hash, record.generation,
         record.apiToken.isEmpty() ? QVariant() : QVariant(record.apiToken)});
}

qint64 VaultRekeyer::countRecords()
{
    m_connection.ensureOpen();
    NativeQuery query = m_connection.native(u"SELECT (SELECT COUNT(*) FROM %1) + (SELECT COUNT(*) FROM %2)"_s.arg(
        Col::kCategoriesTable, Col::kPasswordsTable));
    return query.next() ? query.integer(0) : 0;
}

QString VaultRekeyer::reencrypt(FieldDecryptor& decryptor, const QString& encrypted, const VaultKey& newKey) const
{
    if (encrypted.isEmpty())
        return encrypted;
    std::optional<QString> plain = decryptor.tryDecrypt(encrypted);
    if (!plain)
        failUndecryptable();
    const auto wipe = qScopeGuard([&plain] { wipeText(*plain); });
    // The empty text is stored as "", never NULL.
    const QString text = m_crypto.encrypt(*plain, newKey);
    return text.isNull() ? u""_s : text;
}

RekeyedPage VaultRekeyer::page(const VaultKey& oldKey, const VaultKey& newKey, RekeyCursor cursor, int limit)
{
    m_connection.ensureOpen();
    RekeyedPage page;
    FieldDecryptor decryptor(oldKey);
    ChangeReader reader(m_connection);
    int left = limit;
    while (left > 0) {
        const Table& table = kTables[cursor.entries ? 1 : 0];
        NativeQuery ids =
            m_connection.native(u"SELECT %1 FROM %2 WHERE %1 > ? ORDER BY %1 LIMIT ?"_s.arg(Col::kId, table.name));
        ids.bind(0, cursor.afterId);
        ids.bind(1, qint64(left));
        qint64 last = cursor.afterId;
        int found = 0;
        while (ids.next()) {
            last = ids.integer(0);
            ++found;
        }
        if (found > 0) {
            QList<OrderedJson> records = cursor.entries ? reader.entriesInIdRange(cursor.afterId, last)
                                                        : reader.categoriesInIdRange(cursor.afterId, last);
            for (OrderedJson& record : records) {
                for (const QString& field : table.fields) {
                    const OrderedJson* value = record.find(field);
                    if (value && value->type() == OrderedJson::Type::String)
                        record.insert(field, reencrypt(decryptor, value->toString(), newKey));
                }
            }
            (cursor.entries ? page.passwordChanges : page.categoryChanges).append(records);
            cursor.afterId = last;
        }
        if (found < left) {
            // This table has no more rows.
            if (cursor.entries) {
                page.done = true;
                break;
            }
            cursor = RekeyCursor{true, 0};
        }
        left -= found;
    }
    page.next = cursor;
    return page;
}

void VaultRekeyer::rekey(const VaultKey& oldKey, const VaultKey& newKey, const KeyRecord& record, Changes changes,
                         const Progress& progress)
{
    m_connection.ensureOpen();
    FieldDecryptor decryptor(oldKey);
    m_connection.inTransaction([&] {
        const qint64 total = countRecords();
        qint64 done = 0;
        if (progress)
            progress(0, total);
        for (const Table& table : kTables) {
            const QString columns = table.fields.join(u", "_s);
            QStringList assignments;
            for (const QString& field : table.fields)
                assignments.append(field + u" = ?"_s);
            const QString update =
                u"UPDATE %1 SET %2 WHERE %3 = ?"_s.arg(table.name, assignments.join(u", "_s), Col::kId);
            const QString select =
                u"SELECT %1, %2 FROM %3 WHERE %1 > ? ORDER BY %1 LIMIT ?"_s.arg(Col::kId, columns, table.name);

            qint64 afterId = 0;
            for (;;) {
                // A batch is read whole before it is written, so the read never sees its own writes.
                struct Row
                {
                    qint64 id;
                    QStringList fields;
                };
                QList<Row> rows;
                {
                    NativeQuery query = m_connection.native(select);
                    query.bind(0, afterId);
                    query.bind(1, qint64(kBatch));
                    while (query.next()) {
                        Row row{query.integer(0), {}};
                        for (int i = 0; i < table.fields.size(); ++i)
                            row.fields.append(query.isNull(i + 1) ? QString() : query.text(i + 1));
                        rows.append(std::move(row));
                    }
                }
                if (rows.isEmpty())
                    break;
                for (const Row& row : rows) {
                    QVariantList bound;
                    for (const QString& field : row.fields)
                        bound.append(field.isNull() ? QVariant() : QVariant(reencrypt(decryptor, field, newKey)));
                    bound.append(row.id);
                    m_connection.write(update, bound);
                    afterId = row.id;
                }
                done += rows.size();
                if (progress)
                    progress(done, total);
            }
        }
        if (changes == Changes::MarkAll) {
            for (const QString& sql : VaultSchema::markAllUnsentStatements())
                m_connection.execStatement(sql);
        }
        writeRecord(record);
    });
}
