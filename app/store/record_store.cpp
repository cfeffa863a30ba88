/*
 * Encrypts and writes local entries and categories, and reads the live rows back either as records
 * with decoded values or as SealedEntry objects that keep the stored bytes. Each write follows the
 * same order: make sure the connection is open, encrypt the fields, settle the row's time, draw
 * the next change number, then run the statement. Since encryption comes first, a rejected value
 * throws before the counter or a row is touched. Values are bound by position, so the lists built
 * by the helpers must match the column order in the SQL texts. Reads share a per-table row count
 * that sizes the next read's lists; it is only a hint, never a limit.
 */
#include "store/record_store.h"

#include "protocol/errors.h"
#include "protocol/random_source.h"
#include "protocol/timestamps.h"
#include "store/native_query.h"
#include "store/vault_columns.h"
#include "store/vault_connection.h"

#include <QSqlQuery>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

namespace Col = VaultColumns;

const QStringList kEntryColumns = Col::names(Col::kPasswordColumns);
const QStringList kCategoryColumns = Col::names(Col::kCategoryColumns);

// Every record is a copy of one template, so the keys are shared; only the values are set per row.
RecordList readRecords(NativeQuery& query, const QStringList& columns, qsizetype expected)
{
    // The record iterates by key while the query answers by column position, so the mapping is
    // worked out once here instead of searching by name for every row. With columns b, c, a the
    // record iterates a, b, c and indexOfKey becomes 2, 0, 1.
    Record shape;
    for (const QString& column : columns)
        shape.insert(column, QVariant());
    std::vector<int> indexOfKey; // the template's (sorted) key order → column index
    for (auto it = shape.cbegin(); it != shape.cend(); ++it)
        indexOfKey.push_back(int(columns.indexOf(it.key())));

    RecordList records;
    // Room for as many as the last read gave: growing a list of ten thousand records step by step
    // costs more in the allocator than copying them.
    records.reserve(expected);
    while (query.next()) {
        Record record = shape;
        int i = 0;
        for (auto it = record.begin(); it != record.end(); ++it, ++i)
            it.value() = query.value(indexOfKey[std::size_t(i)]);
        records.append(std::move(record));
    }
    return records;
}

} // namespace

RecordStore::RecordStore(VaultConnection& connection, RandomSource& random)
    : m_connection(connection)
    , m_random(random)
    , m_crypto(&random)
{
}

// Returns the id of the inserted row. The twelve values are the uuid, six from encryptEntry, one
// from encryptSecret, then the deleted flag, both times and the change number; a new column needs
// its name, its placeholder and its value at the same position.
qint64 RecordStore::addEntry(const QVariantMap& values, const VaultKey& key, const QString& now)
{
    static const QString sql =
        u"INSERT INTO %1 (%2, %3, %4, %5, %6, %7, %8, %9, %10, %11, %12, %13) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"_s.arg(
            Col::kPasswordsTable, Col::kUuid, Col::kSite, Col::kCategoryId, Col::kUsername, Col::kPassword, Col::kNotes,
            Col::kUrl, Col::kTotp, Col::kIsDeleted, Col::kCreatedAt, Col::kUpdatedAt, Col::kChangeSeq);
    m_connection.ensureOpen();
    const QString uuid = m_random.uuid();
    const QVariantList fields = encryptEntry(values, key) + QVariantList{encryptSecret(values, key)};
    // An imported entry may bring the times its former program kept.
    const QString created = values.value(Col::kCreatedAt).toString();
    // Each time falls back to `now` on its own, so an entry that brings just a creation time keeps
    // it and gets `now` as its update time.
    const QString updated = values.value(Col::kUpdatedAt).toString();
    return m_connection
        .write(sql,
               QVariantList{uuid} + fields +
                   QVariantList{0, created.isEmpty() ? now : created, updated.isEmpty() ? now : updated, nextChange()})
        .insertedId;
}

// Returns the number of rows changed, 0 when no row has that id. Apart from the secret, every
// field is rewritten: a key missing from `values` stores an empty text, or no category, so callers
// must pass the whole entry. Rows are matched by id alone, so one marked as deleted is updated too
// and stays marked.
int RecordStore::updateEntry(qint64 id, const QVariantMap& values, const VaultKey& key, const QString& now)
{
    static const QString sql =
        u"UPDATE %1 SET %2 = ?, %3 = ?, %4 = ?, %5 = ?, %6 = ?, %7 = ?, %8 = ?, %9 = ? "
        "WHERE %10 = ?"_s.arg(Col::kPasswordsTable, Col::kSite, Col::kCategoryId, Col::kUsername, Col::kPassword,
                              Col::kNotes, Col::kUrl, Col::kUpdatedAt, Col::kChangeSeq, Col::kId);
    // Values without the secret's key leave the stored secret as it is.
    static const QString withSecret =
        u"UPDATE %1 SET %2 = ?, %3 = ?, %4 = ?, %5 = ?, %6 = ?, %7 = ?, %8 = ?, %9 = ?, %10 = ? "
        "WHERE %11 = ?"_s.arg(Col::kPasswordsTable, Col::kSite, Col::kCategoryId, Col::kUsername, Col::kPassword,
                              Col::kNotes, Col::kUrl, Col::kTotp, Col::kUpdatedAt, Col::kChangeSeq, Col::kId);
    m_connection.ensureOpen();
    QVariantList fields = encryptEntry(values, key);
    // The presence of the key decides, not its value: a null or empty secret under the key clears
    // the stored one. The extra value is appended right after the url, where withSecret expects
    // it, giving ten bound values instead of nine.
    const bool secretGiven = values.contains(Col::kTotp);
    if (secretGiven)
        fields.append(encryptSecret(values, key));
    // Must run before the update, because it compares `now` with the time still stored in the row.
    const QString stamp = stampAfter(Col::kPasswordsTable, id, now);
    return m_connection.write(secretGiven ? withSecret : sql, fields + QVariantList{stamp, nextChange(), id}).changed;
}

qint64 RecordStore::addCategory(const QString& name, const VaultKey& key, const QString& now)
{
    static const QString sql = u"INSERT INTO %1 (%2, %3, %4, %5, %6) VALUES (?, ?, ?, ?, ?)"_s.arg(
        Col::kCategoriesTable, Col::kUuid, Col::kName, Col::kCreatedAt, Col::kUpdatedAt, Col::kChangeSeq);
    m_connection.ensureOpen();
    const QString uuid = m_random.uuid();
    const QString encrypted = encryptText(name, key);
    return m_connection.write(sql, {uuid, encrypted, now, now, nextChange()}).insertedId;
}

int RecordStore::updateCategory(qint64 id, const QString& name, const VaultKey& key, const QString& now)
{
    static const QString sql = u"UPDATE %1 SET %2 = ?, %3 = ?, %4 = ? WHERE %5 = ?"_s.arg(
        Col::kCategoriesTable, Col::kName, Col::kUpdatedAt, Col::kChangeSeq, Col::kId);
    m_connection.ensureOpen();
    const QString encrypted = encryptText(name, key);
    const QString stamp = stampAfter(Col::kCategoriesTable, id, now);
    return m_connection.write(sql, {encrypted, stamp, nextChange(), id}).changed;
}

// The table name goes into the SQL text itself, as names cannot be bound, so it must be one of the
// fixed table constants. Marking a row that is already marked gives it a new time and change
// number again.
int RecordStore::markDeleted(const QString& table, qint64 id, const QString& now)
{
    m_connection.ensureOpen();
    const QString stamp = stampAfter(table, id, now);
    return m_connection
        .write(u"UPDATE %1 SET %2 = ?, %3 = ?, %4 = ? WHERE %5 = ?"_s.arg(table, Col::kIsDeleted, Col::kUpdatedAt,
                                                                          Col::kChangeSeq, Col::kId),
               {1, stamp, nextChange(), id})
        .changed;
}

RecordList RecordStore::liveEntries()
{
    return liveRecords(Col::kPasswordsTable, kEntryColumns);
}

QList<SealedEntry> RecordStore::sealedEntries(bool withSecrets)
{
    // No list reaches the maximum chunk size, so the callback runs exactly once, with an empty
    // list when there are no live entries.
    QList<SealedEntry> all;
    sealedEntries(withSecrets, std::numeric_limits<qsizetype>::max(),
                  [&all](QList<SealedEntry> entries) { all = std::move(entries); });
    return all;
}

// With chunkRows 10, 25 rows arrive as 10, 10 and 5, and 20 rows as 10 and 10 with no empty chunk
// after them. `take` runs while the query is still being stepped and while `expected` refers into
// m_lastLiveCount, so it must not start another read through this store.
void RecordStore::sealedEntries(bool withSecrets, qsizetype chunkRows,
                                const std::function<void(QList<SealedEntry>)>& take)
{
    // Ten thousand secrets read as texts would slow every load of the list, which never shows one.
    // The texts come in SealedEntry's order, after the id, the category and the secret's flag.
    static const auto sql = [](bool secrets) {
        return u"SELECT %1, %2, (%3 IS NOT NULL AND %3 <> ''), %4, %5, %6, %7, %8, %9, %10, %11 FROM %12 WHERE %13 = 0"_s
            .arg(Col::kId, Col::kCategoryId, Col::kTotp, Col::kSite, Col::kUsername, Col::kPassword, Col::kNotes,
                 Col::kUrl, Col::kCreatedAt, Col::kUpdatedAt, secrets ? QString(Col::kTotp) : u"NULL"_s,
                 Col::kPasswordsTable, Col::kIsDeleted);
    };
    static const QString listed = sql(false);
    static const QString exported = sql(true);
    // Text i is column 3 + i, from Site (0) in column 3 to Secret (7) in column 10. The list query
    // selects NULL in column 10, so both queries keep the same layout and the Secret text then
    // reads as null.
    constexpr int kFirstText = 3;
    m_connection.ensureOpen();
    NativeQuery query = m_connection.native(withSecrets ? exported : listed);
    // Room for as many as the last read gave, as liveRecords does.
    qsizetype& expected = m_lastLiveCount[Col::kPasswordsTable];
    qsizetype total = 0;
    QList<SealedEntry> entries;
    entries.reserve(std::min(chunkRows, expected));
    while (query.next()) {
        SealedEntry& entry = entries.emplace_back();
        entry.id = query.integer(0);
        if (!query.isNull(1))
            entry.categoryId = query.integer(1);
        entry.hasTotp = query.integer(2) != 0;
        // The views from bytes() last only until the next step; setTexts copies them into the
        // entry's own buffer before the loop moves on.
        entry.setTexts([&query](int i) { return query.bytes(kFirstText + i); });
        if (entries.size() == chunkRows) {
            total += entries.size();
            take(std::exchange(entries, {}));
            // Reserves for the rows still expected. With 25 expected and chunks of 10, this gives
            // 10 after the first chunk and 5 after the second; when the table has grown past the
            // expected count, the negative difference becomes 0 and the list grows as needed.
            entries.reserve(std::clamp<qsizetype>(expected - total, 0, chunkRows));
        }
    }
    total += entries.size();
    if (!entries.isEmpty() || total == 0)
        take(std::move(entries));
    // Set only after the whole read, so a failure on the way keeps the earlier count.
    expected = total;
}

RecordList RecordStore::liveCategories()
{
    return liveRecords(Col::kCategoriesTable, kCategoryColumns);
}

// The row is looked up by id alone, so the secret of an entry marked as deleted is returned as
// well.
QString RecordStore::sealedSecret(qint64 id)
{
    m_connection.ensureOpen();
    NativeQuery query =
        m_connection.native(u"SELECT %1 FROM %2 WHERE %3 = ?"_s.arg(Col::kTotp, Col::kPasswordsTable, Col::kId));
    query.bind(0, id);
    return query.next() && !query.isNull(0) ? query.text(0) : QString();
}

RecordList RecordStore::liveRecords(const QString& table, const QStringList& columns)
{
    m_connection.ensureOpen();
    NativeQuery query = m_connection.native(u"SELECT "_s + columns.join(u", "_s) + u" FROM "_s + table + u" WHERE "_s +
                                            Col::kIsDeleted + u" = 0"_s);
    // Starts at 0 for a table not read before. The passwords table has one count, shared with
    // sealedEntries.
    qsizetype& expected = m_lastLiveCount[table];
    RecordList records = readRecords(query, columns, expected);
    expected = records.size();
    return records;
}

// Increments and reads the counter in one statement: a stored 41 becomes 42, and 42 is returned.
// There is no WHERE, so it relies on the table holding a single row; an empty table throws.
qint64 RecordStore::nextChange()
{
    static const QString sql = u"UPDATE %1 SET %2 = %2 + 1 RETURNING %2"_s.arg(Col::kSyncStateTable, Col::kLastChange);
    QSqlQuery& query = m_connection.statement(sql);
    m_connection.exec(query);
    if (!query.next())
        throw AppError(u"Error de la base de datos: falta el contador de cambios"_s);
    const qint64 change = query.value(0).toLongLong();
    // The value is taken out first, because finish() discards the result; it also resets the
    // statement so that it is not left active during the caller's write.
    query.finish();
    return change;
}

QString RecordStore::stampAfter(const QString& table, qint64 id, const QString& now)
{
    QSqlQuery& query =
        m_connection.statement(u"SELECT %1 FROM %2 WHERE %3 = ?"_s.arg(Col::kUpdatedAt, table, Col::kId));
    query.bindValue(0, id);
    m_connection.exec(query);
    const std::optional<qint64> previous =
        query.next() ? parseIsoTimestampMicros(query.value(0).toString()) : std::nullopt;
    query.finish();
    const std::optional<qint64> current = parseIsoTimestampMicros(now);
    // A stored time of 10:00:00.500 with `now` at 10:00:00.200 gives 10:00:00.501. Equal times are
    // moved on too, since ServerMerge would otherwise settle them by its tie rule. When the row is
    // missing or either time cannot be parsed, `now` is returned unchanged.
    if (previous && current && *previous >= *current)
        return formatUtcTimestamp(*previous + 1000);
    return now;
}

QVariantList RecordStore::encryptEntry(const QVariantMap& values, const VaultKey& key) const
{
    // Each encryption finishes before the next; the first failure leaves the statement unrun.
    QVariantList fields;
    fields.append(encryptField(values, Col::kSite, key));
    // The category is stored as a plain number, which is what lets queries join on it.
    fields.append(categoryIdOf(values));
    for (const QLatin1StringView field : {Col::kUsername, Col::kPassword, Col::kNotes, Col::kUrl})
        fields.append(encryptField(values, field, key));
    return fields;
}

// A missing or null value counts as the empty text. A value of another type, such as the number 5,
// throws instead of being converted.
QString RecordStore::encryptField(const QVariantMap& values, const QString& field, const VaultKey& key) const
{
    const QVariant value = values.value(field);
    if (value.isNull())
        return encryptText(QString(), key);
    if (value.typeId() != QMetaType::QString)
        throw AppError(u"Valor no válido en \"%1\": se esperaba un texto"_s.arg(field));
    return encryptText(value.toString(), key);
}

QVariant RecordStore::encryptSecret(const QVariantMap& values, const VaultKey& key) const
{
    // No secret is NULL, never an encrypted empty text: the list and the server tell entries with
    // a secret apart without decrypting anything.
    const QVariant value = values.value(Col::kTotp);
    // A value that is neither null nor text passes this test and is rejected by encryptField.
    if (value.isNull() || (value.typeId() == QMetaType::QString && value.toString().isEmpty()))
        return QVariant();
    return encryptField(values, Col::kTotp, key);
}

QString RecordStore::encryptText(const QString& plainText, const VaultKey& key) const
{
    // The empty text is stored as "", never NULL: a null QString would be bound as NULL.
    const QString encrypted = m_crypto.encrypt(plainText, key);
    return encrypted.isNull() ? u""_s : encrypted;
}

// Gives the number to bind, or an invalid QVariant for no category: 12 and "12" both give 12, null
// and "" give none, and "abc" or the double 3.0 throws. Whether such a category exists is not
// checked here.
QVariant RecordStore::categoryIdOf(const QVariantMap& values)
{
    const QVariant value = values.value(Col::kCategoryId);
    if (value.isNull())
        return QVariant();
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::QString: {
        if (value.toString().isEmpty())
            return QVariant();
        bool ok = false;
        const qint64 id = value.toString().toLongLong(&ok);
        if (ok)
            return id;
        break;
    }
    default:
        break;
    }
    throw AppError(u"Valor no válido en \"%1\": se esperaba el número de una categoría"_s.arg(Col::kCategoryId));
}
