#include "store/server_merge.h"

#include "protocol/change_order.h"
#include "protocol/change_record_keys.h"
#include "protocol/errors.h"
#include "protocol/timestamps.h"
#include "store/vault_columns.h"
#include "store/vault_connection.h"

#include <QJsonObject>
#include <QSqlQuery>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace Col = VaultColumns;

// What a server change may write. Its keys are network input: a key names a column only by being
// found here, and the statement text is built from these constants, never from the key.
enum class ValueKind { Text, Integer };
struct MergeColumn
{
    QString name;
    ValueKind kind;
};
struct MergeTable
{
    QString table;
    std::vector<MergeColumn> columns;
    QStringList dropped;              // keys the merge removes before the rest become columns
    bool carriesCategoryUuid = false; // "category_uuid" stands for the local category_id

    int indexOf(const QString& key) const
    {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (columns[i].name == key)
                return int(i);
        }
        return -1;
    }
};

// A server change read against a table's columns. A bad key or value is kept, not thrown: like a
// failing statement it fails the phase only when the change is to be written.
struct ServerChange
{
    QJsonValue uuid;
    QJsonValue updatedAt;
    QJsonValue categoryUuid;
    bool deleted = false;
    std::vector<std::optional<QVariant>> values; // per column of the table; nullopt: not sent
    QString problem;
};

namespace {

const MergeTable kCategoryMerge{Col::kCategoriesTable,
                                {{Col::kUuid, ValueKind::Text},
                                 {Col::kName, ValueKind::Text},
                                 {Col::kIsDeleted, ValueKind::Integer},
                                 {Col::kCreatedAt, ValueKind::Text},
                                 {Col::kUpdatedAt, ValueKind::Text}},
                                {Col::kIconName, u"user_id"_s, Col::kId}};
const MergeTable kPasswordMerge{Col::kPasswordsTable,
                                {{Col::kUuid, ValueKind::Text},
                                 {Col::kCategoryId, ValueKind::Integer},
                                 {Col::kSite, ValueKind::Text},
                                 {Col::kUsername, ValueKind::Text},
                                 {Col::kPassword, ValueKind::Text},
                                 {Col::kNotes, ValueKind::Text},
                                 {Col::kUrl, ValueKind::Text},
                                 {Col::kTotp, ValueKind::Text},
                                 {Col::kIsDeleted, ValueKind::Integer},
                                 {Col::kCreatedAt, ValueKind::Text},
                                 {Col::kUpdatedAt, ValueKind::Text}},
                                {Col::kId},
                                true};

const QString kUuid = Col::kUuid;
const QString kIsDeleted = Col::kIsDeleted;
const QString kUpdatedAt = Col::kUpdatedAt;
const QString kCategoryId = Col::kCategoryId;
const QString kCategoryUuid = QString::fromLatin1(ChangeRecordKeys::kCategoryUuid);

// A key quoted into an error message: a hostile key may be huge or hold line breaks.
QString quotedKey(const QString& key)
{
    QString shown = key.left(60);
    for (QChar& c : shown) {
        if (c.category() == QChar::Other_Control)
            c = u'?';
    }
    if (key.size() > shown.size())
        shown += u"…"_s;
    return u"\""_s + shown + u"\""_s;
}

[[noreturn]] void throwMergeError(const QString& detail)
{
    throw AppError(u"Cambio del servidor no aplicado: "_s + detail);
}

ServerChange readChange(const MergeTable& table, const QJsonValue& item)
{
    if (!item.isObject())
        throwMergeError(u"un cambio no es un objeto JSON"_s);
    const QJsonObject object = item.toObject();
    ServerChange change;
    change.values.resize(table.columns.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        const QJsonValue value = it.value();
        if (key == kIsDeleted) {
            // Deleted only when it is the JSON value true; anything else (1 included) is live.
            change.deleted = value == QJsonValue(true);
            continue;
        }
        if (table.dropped.contains(key))
            continue;
        if (table.carriesCategoryUuid && key == kCategoryUuid) {
            change.categoryUuid = value;
            continue;
        }
        if (key == kUuid)
            change.uuid = value;
        else if (key == kUpdatedAt)
            change.updatedAt = value;
        const int column = table.indexOf(key);
        if (column < 0) {
            if (change.problem.isEmpty())
                change.problem = u"la clave %1 no es una columna de %2"_s.arg(quotedKey(key), table.table);
            continue;
        }
        auto& slot = change.values[std::size_t(column)];
        if (value.isNull())
            slot = QVariant();
        else if (table.columns[std::size_t(column)].kind == ValueKind::Text && value.isString())
            slot = value.toString();
        else if (table.columns[std::size_t(column)].kind == ValueKind::Integer && value.isDouble())
            slot = qint64(value.toDouble());
        else if (change.problem.isEmpty())
            change.problem = u"valor de tipo no válido en %1"_s.arg(quotedKey(key));
    }
    change.values[std::size_t(table.indexOf(kIsDeleted))] = change.deleted ? 1 : 0;
    return change;
}

// The time of a server change, which must be an ISO 8601 text; a row is only ever written with a
// time that later merges can compare.
qint64 changeTime(const ServerChange& change)
{
    const auto micros =
        change.updatedAt.isString() ? parseIsoTimestampMicros(change.updatedAt.toString()) : std::nullopt;
    if (!micros)
        throwMergeError(u"\"updated_at\" falta o no es una fecha ISO 8601"_s);
    return *micros;
}

ChangeOrder::Kind orderKind(const MergeTable& table)
{
    return &table == &kPasswordMerge ? ChangeOrder::Kind::Entry : ChangeOrder::Kind::Category;
}

qint64 storedTime(const QString& text)
{
    const auto micros = parseIsoTimestampMicros(text);
    if (!micros)
        throwMergeError(u"la fecha guardada %1 no es una fecha ISO 8601"_s.arg(quotedKey(text)));
    return *micros;
}

} // namespace

ServerMerge::ServerMerge(VaultConnection& connection)
    : m_connection(connection)
{
}

void ServerMerge::apply(const QJsonArray& entryChanges, const QJsonArray& categoryChanges)
{
    m_connection.ensureOpen();
    // Categories are committed before entries look them up.
    commitPhase(planPhase(kCategoryMerge, categoryChanges));
    commitPhase(planPhase(kPasswordMerge, entryChanges));
}

ServerMerge::Write ServerMerge::planWrite(const MergeTable& table, const ServerChange& change, bool insert)
{
    if (!change.problem.isEmpty())
        throwMergeError(change.problem);
    Write write;
    quint32 sent = 0;
    for (std::size_t i = 0; i < change.values.size(); ++i) {
        if (change.values[i]) {
            sent |= 1u << i;
            write.values.append(*change.values[i]);
        }
    }
    if (!insert)
        write.values.append(change.uuid.toString());

    const quint32 shape = sent | (insert ? 1u << 30 : 0) | (&table == &kPasswordMerge ? 1u << 29 : 0);
    auto known = m_statements.constFind(shape);
    if (known == m_statements.cend()) {
        // Built from the fixed column names, in the table's order, whatever order the keys came in.
        QStringList names;
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            if (sent & (1u << i))
                names.append(table.columns[i].name);
        }
        const QString sql =
            insert ? u"INSERT INTO %1 (%2) VALUES (%3)"_s.arg(table.table, names.join(u", "_s),
                                                              QStringList(names.size(), u"?"_s).join(u", "_s))
                   : u"UPDATE %1 SET %2 = ? WHERE %3 = ?"_s.arg(table.table, names.join(u" = ?, "_s), kUuid);
        known = m_statements.insert(shape, sql);
    }
    write.sql = *known;
    return write;
}

// The stored updated_at of the row with that uuid, or nullopt when there is none.
std::optional<QString> ServerMerge::lookupUpdatedAt(const QString& table, const QJsonValue& uuid)
{
    if (uuid.isNull() || uuid.isUndefined())
        return std::nullopt; // no row has a NULL uuid
    if (!uuid.isString())
        throwMergeError(u"valor de tipo no válido en \"uuid\""_s);
    QSqlQuery& query = m_connection.statement(u"SELECT %1 FROM %2 WHERE %3 = ?"_s.arg(kUpdatedAt, table, kUuid));
    query.bindValue(0, uuid.toString());
    m_connection.exec(query);
    std::optional<QString> found;
    if (query.next())
        found = query.value(0).toString();
    query.finish();
    return found;
}

QVariant ServerMerge::lookupCategoryId(const QJsonValue& uuid, QHash<QString, QVariant>& cache)
{
    if (uuid.isNull() || uuid.isUndefined())
        return QVariant();
    if (!uuid.isString())
        throwMergeError(u"valor de tipo no válido en \"category_uuid\""_s);
    const QString text = uuid.toString();
    if (const auto cached = cache.constFind(text); cached != cache.constEnd())
        return *cached;
    QSqlQuery& query =
        m_connection.statement(u"SELECT %1 FROM %2 WHERE %3 = ?"_s.arg(Col::kId, Col::kCategoriesTable, Col::kUuid));
    query.bindValue(0, text);
    m_connection.exec(query);
    QVariant id;
    if (query.next())
        id = query.value(0).toLongLong();
    query.finish();
    cache.insert(text, id);
    return id;
}

// The fields of the local row with that uuid that decide a tie (see ChangeOrder).
QString ServerMerge::localTieText(const MergeTable& table, const QString& uuid)
{
    namespace Keys = ChangeRecordKeys;
    const bool entries = &table == &kPasswordMerge;
    static const QString entrySql =
        u"SELECT p.%1, p.%2, p.%3, p.%4, p.%5, p.%6, c.%7, p.%8 FROM %9 AS p LEFT JOIN %10 AS c ON c.%11 = p.%12 "
        "WHERE p.%7 = ?"_s.arg(Col::kSite, Col::kUsername, Col::kPassword, Col::kNotes, Col::kUrl, Col::kCreatedAt,
                               Col::kUuid, Col::kIsDeleted, Col::kPasswordsTable, Col::kCategoriesTable, Col::kId,
                               Col::kCategoryId);
    static const QString categorySql = u"SELECT %1, %2, %3 FROM %4 WHERE %5 = ?"_s.arg(
        Col::kName, Col::kCreatedAt, Col::kIsDeleted, Col::kCategoriesTable, Col::kUuid);
    QSqlQuery& query = m_connection.statement(entries ? entrySql : categorySql);
    query.bindValue(0, uuid);
    m_connection.exec(query);
    QJsonObject row;
    if (query.next()) {
        const std::vector<const char*> keys =
            entries ? std::vector<const char*>{Keys::kSite, Keys::kUsername,  Keys::kPassword,    Keys::kNotes,
                                               Keys::kUrl,  Keys::kCreatedAt, Keys::kCategoryUuid}
                    : std::vector<const char*>{Keys::kName, Keys::kCreatedAt};
        for (std::size_t i = 0; i < keys.size(); ++i)
            row.insert(QLatin1StringView(keys[i]), query.value(int(i)).toString());
        row.insert(QLatin1StringView(Keys::kIsDeleted), query.value(int(keys.size())).toLongLong() == 1);
    }
    query.finish();
    return ChangeOrder::tieText(orderKind(table), row);
}

std::vector<ServerMerge::Write> ServerMerge::planPhase(const MergeTable& table, const QJsonArray& changes)
{
    std::vector<Write> writes;
    writes.reserve(std::size_t(changes.size()));
    QHash<QString, QVariant> categoryIds; // the lookups of this phase all see the same database
    for (const QJsonValue& item : changes) {
        ServerChange change = readChange(table, item);
        if (table.carriesCategoryUuid) {
            // Always written, so an entry whose category is unknown here loses its category.
            change.values[std::size_t(table.indexOf(kCategoryId))] = lookupCategoryId(change.categoryUuid, categoryIds);
        }
        const std::optional<QString> stored = lookupUpdatedAt(table.table, change.uuid);
        if (!stored) {
            if (!change.deleted) {
                changeTime(change);
                writes.push_back(planWrite(table, change, true));
            }
        } else {
            const qint64 incoming = changeTime(change);
            const qint64 local = storedTime(*stored);
            // Two versions of one instant: the rule the server applies too decides, so every
            // device ends with the same one.
            const bool wins =
                incoming != local
                    ? incoming > local
                    : ChangeOrder::replaces(incoming, ChangeOrder::tieText(orderKind(table), item.toObject()), local,
                                            localTieText(table, change.uuid.toString()));
            if (wins)
                writes.push_back(planWrite(table, change, false));
        }
    }
    return writes;
}

void ServerMerge::commitPhase(const std::vector<Write>& writes)
{
    if (writes.empty())
        return;
    m_connection.inTransaction([&] {
        for (const Write& planned : writes)
            m_connection.write(planned.sql, planned.values);
    });
}
