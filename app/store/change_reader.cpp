/*
 * Builds the JSON change records for a synchronisation straight from the entry and category rows.
 * The public readers choose a condition (time, change counter or id range) and pass it to
 * entryChanges or categoryChanges, which run the query and turn rows into records. unsentChanges
 * merges both tables by change counter, and markSent moves the stored mark that decides where its
 * next batch starts.
 */
#include "store/change_reader.h"

#include "protocol/change_record_keys.h"
#include "store/native_query.h"
#include "store/vault_columns.h"
#include "store/vault_connection.h"
#include "store/vault_schema.h"

#include <QSqlQuery>

#include <algorithm>
#include <array>
#include <string_view>

using namespace Qt::StringLiterals;

namespace {

namespace Col = VaultColumns;

const QStringList kCategoryColumns = Col::names(Col::kCategoryColumns);

// Straight from the column, with no QVariant between: a first sync reads every field of the vault.
OrderedJson toJson(const NativeQuery& query, int column)
{
    switch (query.kind(column)) {
    case NativeQuery::Kind::Null:
        return nullptr;
    case NativeQuery::Kind::Integer:
        return OrderedJson(query.integer(column));
    case NativeQuery::Kind::Real:
        return OrderedJson(query.real(column));
    case NativeQuery::Kind::Text:
        break;
    }
    return OrderedJson(query.text(column));
}

// A null text would bind as NULL.
QString boundTime(const QString& since)
{
    // In SQL a comparison with NULL is not true for any row, so a null `since` would silently find
    // nothing.
    return since.isNull() ? u""_s : since;
}

} // namespace

ChangeReader::ChangeReader(VaultConnection& connection)
    : m_connection(connection)
{
}

QList<OrderedJson> ChangeReader::entryChangesSince(const QString& since)
{
    m_connection.ensureOpen();
    // Both joined tables have this column, so the entry's must be named with its alias.
    return entryChanges(u"p.%1 > ?"_s.arg(Col::kUpdatedAt), {boundTime(since)}, nullptr);
}

QList<OrderedJson> ChangeReader::categoryChangesSince(const QString& since)
{
    m_connection.ensureOpen();
    return categoryChanges(u"%1 > ?"_s.arg(Col::kUpdatedAt), {boundTime(since)}, nullptr);
}

// Reading does not move the mark: until markSent is called, the next call starts at the same
// change. With a limit of 0 the batch is empty, and `more` still tells whether changes wait.
LocalChanges ChangeReader::unsentChanges(int limit)
{
    m_connection.ensureOpen();
    // Stays 0 when the state table has no row.
    qint64 sent = 0;
    {
        QSqlQuery& query = m_connection.statement(u"SELECT %1 FROM %2"_s.arg(Col::kSentChange, Col::kSyncStateTable));
        m_connection.exec(query);
        if (query.next())
            sent = query.value(0).toLongLong();
        query.finish();
    }
    // The first `limit` of both tables together, in counter order: each table's first
    // `limit` + 1 hold them, and tell whether more are left.
    QList<qint64> categorySeqs;
    QList<qint64> entrySeqs;
    // Widened before adding 1, so the largest int does not overflow.
    const QVariantList bound{sent, qint64(limit) + 1};
    QList<OrderedJson> categories =
        categoryChanges(u"%1 > ? ORDER BY %1 LIMIT ?"_s.arg(Col::kChangeSeq), bound, &categorySeqs);
    QList<OrderedJson> entries =
        entryChanges(u"p.%1 > ? ORDER BY p.%1 LIMIT ?"_s.arg(Col::kChangeSeq), bound, &entrySeqs);
    LocalChanges changes;
    qsizetype c = 0;
    qsizetype e = 0;
    // Counts how many of each list belong to the batch. With limit 3, categories at 4 and 9 and
    // entries at 5, 6 and 12, it takes 4, 5 and 6: c is 1, e is 2, lastChange is 6, and the
    // waiting 9 and 12 make `more` true.
    while (c + e < limit && (c < categorySeqs.size() || e < entrySeqs.size())) {
        // The tests for a used-up list come first, so neither list is read past its end.
        if (e == entrySeqs.size() || (c < categorySeqs.size() && categorySeqs[c] < entrySeqs[e]))
            changes.lastChange = categorySeqs[c++];
        else
            changes.lastChange = entrySeqs[e++];
    }
    changes.more = c < categorySeqs.size() || e < entrySeqs.size();
    // Drops the rows read beyond the batch; records and counters are appended in step, so the same
    // counts fit both.
    categories.resize(c);
    entries.resize(e);
    changes.categoryChanges = std::move(categories);
    changes.passwordChanges = std::move(entries);
    return changes;
}

QList<OrderedJson> ChangeReader::entriesInIdRange(qint64 afterId, qint64 upToId)
{
    m_connection.ensureOpen();
    // Using one call's upToId as the next afterId covers each id once: (0, 100], then (100, 200].
    return entryChanges(u"p.%1 > ? AND p.%1 <= ? ORDER BY p.%1"_s.arg(Col::kId), {afterId, upToId}, nullptr);
}

QList<OrderedJson> ChangeReader::categoriesInIdRange(qint64 afterId, qint64 upToId)
{
    m_connection.ensureOpen();
    return categoryChanges(u"%1 > ? AND %1 <= ? ORDER BY %1"_s.arg(Col::kId), {afterId, upToId}, nullptr);
}

void ChangeReader::markSent(qint64 lastChange)
{
    m_connection.ensureOpen();
    // MAX keeps the mark from going back: with 12 stored, a late 9 leaves 12.
    m_connection.write(u"UPDATE %1 SET %2 = MAX(%2, ?)"_s.arg(Col::kSyncStateTable, Col::kSentChange), {lastChange});
}

void ChangeReader::markAllUnsent()
{
    m_connection.ensureOpen();
    m_connection.inTransaction([this] {
        for (const QString& sql : VaultSchema::markAllUnsentStatements())
            m_connection.execStatement(sql);
    });
}

// `condition` is pasted after WHERE, so it may also carry ORDER BY and LIMIT; values belong in
// `bound`, one for each ? in order. `changeSeqs`, when given, receives each row's counter at the
// same index as its record.
QList<OrderedJson> ChangeReader::entryChanges(const QString& condition, const QVariantList& bound,
                                              QList<qint64>* changeSeqs)
{
    // The wire order of an entry change record, the one the server reads too. Every key but the
    // last is a column of the entry; the last is its category's uuid.
    static_assert(std::string_view(ChangeRecordKeys::kEntryKeys.back()) == ChangeRecordKeys::kCategoryUuid);
    static const auto keys = [] {
        std::array<QString, ChangeRecordKeys::kEntryKeys.size()> names;
        for (std::size_t i = 0; i < names.size(); ++i)
            names[i] = QString::fromLatin1(ChangeRecordKeys::kEntryKeys[i]);
        return names;
    }();
    static const int deletedIndex = int(std::find(keys.begin(), keys.end(), Col::kIsDeleted) - keys.begin());
    static const QString select = []() -> QString {
        QStringList expressions;
        // Stops one short, as the last key comes from the category. The counter follows at index
        // keys.size(), outside the record.
        for (std::size_t i = 0; i + 1 < keys.size(); ++i)
            expressions.append(u"p."_s + keys[i]);
        expressions.append(u"c."_s + Col::kUuid);
        expressions.append(u"p."_s + Col::kChangeSeq);
        return u"SELECT "_s + expressions.join(u", "_s) +
               u" FROM %1 AS p LEFT JOIN %2 AS c ON c.%3 = p.%4 WHERE "_s.arg(
                   Col::kPasswordsTable, Col::kCategoriesTable, Col::kId, Col::kCategoryId);
    }();
    // The join gives each row the uuid of the category its category_id names (deleted or not), or
    // NULL when there is none: the per-row lookup, in one pass.
    NativeQuery query = m_connection.native(select + condition);
    for (qsizetype i = 0; i < bound.size(); ++i)
        query.bind(int(i), bound[i]);
    QList<OrderedJson> changes;
    while (query.next()) {
        OrderedJson::Object members;
        members.reserve(keys.size());
        for (int i = 0; i < int(keys.size()); ++i) {
            // Sent as true or false rather than as stored: 1 gives true, 0 and NULL give false.
            if (i == deletedIndex)
                members.emplace_back(keys[std::size_t(i)], OrderedJson(!query.isNull(i) && query.integer(i) == 1));
            else
                members.emplace_back(keys[std::size_t(i)], toJson(query, i));
        }
        changes.append(OrderedJson(std::move(members)));
        if (changeSeqs)
            changeSeqs->append(query.integer(int(keys.size())));
    }
    return changes;
}

// Works as entryChanges does, but with no table alias, so conditions name bare columns, and with
// each value sent as stored.
QList<OrderedJson> ChangeReader::categoryChanges(const QString& condition, const QVariantList& bound,
                                                 QList<qint64>* changeSeqs)
{
    // The record is the row, column by column (the column list is the wire's key list).
    NativeQuery query =
        m_connection.native(u"SELECT "_s + kCategoryColumns.join(u", "_s) +
                            u", %1 FROM %2 WHERE "_s.arg(Col::kChangeSeq, Col::kCategoriesTable) + condition);
    for (qsizetype i = 0; i < bound.size(); ++i)
        query.bind(int(i), bound[i]);
    QList<OrderedJson> changes;
    while (query.next()) {
        OrderedJson::Object members;
        for (int i = 0; i < kCategoryColumns.size(); ++i)
            members.emplace_back(kCategoryColumns[i], toJson(query, i));
        changes.append(OrderedJson(std::move(members)));
        if (changeSeqs)
            changeSeqs->append(query.integer(int(kCategoryColumns.size())));
    }
    return changes;
}
