/*
 * Models a device's vault in memory, as JSON rows keyed by uuid, and synchronises it with the
 * server. Local edits stamp rows with the shifted clock; a run sends the rows newer than the last
 * synchronisation time, merges the reply and then stores the reply's new time. Categories are
 * merged before entries, because an entry's category link is kept only if that category is already
 * known. Failures are thrown as runtime_error, worded like database errors where a table
 * constraint is being imitated.
 */
#include "device_model.h"

#include "protocol/change_order.h"

#include "protocol/api_protocol.h"
#include "protocol/ordered_json.h"
#include "protocol/timestamps.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUuid>

#include <stdexcept>
#include <string_view>

namespace {

// Stands in for the time of the last run until there is one. It sorts before any present-day
// stamp, so a first run sends every row.
const QString kDefaultSince = QStringLiteral("1970-01-01T00:00:00.000Z");

// Columns a merge may write, besides the ones it reads itself.
const QSet<QString> kEntryColumns{QStringLiteral("uuid"),       QStringLiteral("site"),
                                  QStringLiteral("username"),   QStringLiteral("password"),
                                  QStringLiteral("notes"),      QStringLiteral("url"),
                                  QStringLiteral("is_deleted"), QStringLiteral("created_at"),
                                  QStringLiteral("updated_at"), QStringLiteral("category_id")};
// The category's id and icon_name are left out: the device sets them itself on insert, and a
// change that still carried them would be rejected.
const QSet<QString> kCategoryColumns{QStringLiteral("uuid"), QStringLiteral("name"), QStringLiteral("is_deleted"),
                                     QStringLiteral("created_at"), QStringLiteral("updated_at")};

// Gives the time in microseconds. A missing, null, non-string or unparsable value throws, so a bad
// time stops the merge instead of counting as very old.
qint64 instant(const QJsonValue& value)
{
    const auto micros = value.isString() ? parseIsoTimestampMicros(value.toString()) : std::nullopt;
    if (!micros)
        throw std::runtime_error("updated_at is not an ISO 8601 time");
    return *micros;
}

// Imitates a statement built from the change's keys: one unknown key is enough to fail, whatever
// its value.
void checkColumns(const QJsonObject& change, const QSet<QString>& columns)
{
    for (auto it = change.begin(); it != change.end(); ++it) {
        if (!columns.contains(it.key()))
            throw std::runtime_error("no such column: " + it.key().toStdString());
    }
}

// A missing key, a null and a number all fail here, while an empty string passes, as it would for
// a NOT NULL column.
void checkInsert(const QJsonObject& change, const QStringList& required)
{
    for (const QString& column : required) {
        if (!change.value(column).isString())
            throw std::runtime_error("NOT NULL constraint failed: " + column.toStdString());
    }
}

} // namespace

DeviceModel::DeviceModel(QString deviceId, std::chrono::milliseconds clockOffset)
    : m_deviceId(std::move(deviceId))
    , m_clockOffset(clockOffset)
{
}

void DeviceModel::wipe()
{
    // Clearing the time makes it null, so the next payload starts again from the default time. The
    // log of writes and the category counter are kept.
    m_entries.clear();
    m_categories.clear();
    m_lastSync.clear();
}

QString DeviceModel::now() const
{
    using namespace std::chrono;
    // The offset is added before the conversion to microseconds. With an offset of minus five
    // minutes, a row written at 12:00 is stamped 11:55.
    return formatUtcTimestamp(
        duration_cast<microseconds>(system_clock::now().time_since_epoch() + m_clockOffset).count());
}

void DeviceModel::logWrite(const QString& uuid)
{
    // The row must already carry its new updated_at, because the parsed time is used without a
    // check. Merged changes are not logged, only local writes.
    const QJsonObject& row = m_entries[uuid].columns;
    m_writes.append({uuid, row.value(QStringLiteral("site")).toString(),
                     row.value(QStringLiteral("is_deleted")).toInt() == 1,
                     *parseIsoTimestampMicros(row.value(QStringLiteral("updated_at")).toString())});
}

QString DeviceModel::addEntry(const QString& site, const QString& categoryUuid)
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString time = now();
    m_entries[uuid].columns = QJsonObject{
        {QStringLiteral("uuid"), uuid},
        {QStringLiteral("site"), site},
        {QStringLiteral("username"), QStringLiteral("user")},
        {QStringLiteral("password"), QStringLiteral("secret")},
        {QStringLiteral("notes"), QString()},
        {QStringLiteral("url"), QString()},
        {QStringLiteral("is_deleted"), 0},
        {QStringLiteral("created_at"), time},
        {QStringLiteral("updated_at"), time},
        {QStringLiteral("category_id"), categoryUuid.isEmpty() ? QJsonValue() : QJsonValue(categoryUuid)},
    };
    logWrite(uuid);
    return uuid;
}

void DeviceModel::editEntry(const QString& uuid, const QString& site)
{
    // The uuid must be that of an existing entry: the map's operator[] would otherwise create a
    // row with nothing but a site and a time.
    QJsonObject& row = m_entries[uuid].columns;
    row[QStringLiteral("site")] = site;
    row[QStringLiteral("updated_at")] = now();
    logWrite(uuid);
}

void DeviceModel::deleteEntry(const QString& uuid)
{
    // The row stays in the table, marked deleted with a new time, so that the next payload carries
    // the deletion to the server.
    QJsonObject& row = m_entries[uuid].columns;
    row[QStringLiteral("is_deleted")] = 1;
    row[QStringLiteral("updated_at")] = now();
    logWrite(uuid);
}

QString DeviceModel::addCategory(const QString& name)
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString time = now();
    m_categories[uuid].columns = QJsonObject{
        {QStringLiteral("id"), m_nextCategoryId++},
        {QStringLiteral("uuid"), uuid},
        {QStringLiteral("name"), name},
        {QStringLiteral("icon_name"), QJsonValue()},
        {QStringLiteral("is_deleted"), 0},
        {QStringLiteral("created_at"), time},
        {QStringLiteral("updated_at"), time},
    };
    return uuid;
}

void DeviceModel::renameCategory(const QString& uuid, const QString& name)
{
    QJsonObject& row = m_categories[uuid].columns;
    row[QStringLiteral("name")] = name;
    row[QStringLiteral("updated_at")] = now();
}

void DeviceModel::deleteCategory(const QString& uuid)
{
    // A deleted category also stays in the map, so entries that point to it still send its uuid.
    QJsonObject& row = m_categories[uuid].columns;
    row[QStringLiteral("is_deleted")] = 1;
    row[QStringLiteral("updated_at")] = now();
}

QByteArray DeviceModel::payload() const
{
    // Tests for null, not for empty: only a device that never synchronised, or was wiped, falls
    // back to the default time.
    const QString since = m_lastSync.isNull() ? kDefaultSince : m_lastSync;
    OrderedJson entries = OrderedJson::array();
    for (const Row& row : m_entries) {
        const QJsonObject& c = row.columns;
        // The times are compared as text, which follows time order while both have the same
        // format. The comparison is strict, so a row stamped exactly at the last synchronisation
        // time is not sent.
        if (!(c.value(QStringLiteral("updated_at")).toString() > since))
            continue;
        // An entry without a category gives an empty text here, which is no key of the category
        // map, so category_uuid is sent as null.
        const QJsonValue category = c.value(QStringLiteral("category_id"));
        entries.append(OrderedJson(OrderedJson::Object{
            {QStringLiteral("uuid"), OrderedJson(c.value(QStringLiteral("uuid")).toString())},
            {QStringLiteral("site"), OrderedJson(c.value(QStringLiteral("site")).toString())},
            {QStringLiteral("username"), OrderedJson(c.value(QStringLiteral("username")).toString())},
            {QStringLiteral("password"), OrderedJson(c.value(QStringLiteral("password")).toString())},
            {QStringLiteral("notes"), OrderedJson::fromJsonValue(c.value(QStringLiteral("notes")))},
            {QStringLiteral("url"), OrderedJson::fromJsonValue(c.value(QStringLiteral("url")))},
            {QStringLiteral("is_deleted"), OrderedJson(c.value(QStringLiteral("is_deleted")).toInt() == 1)},
            {QStringLiteral("created_at"), OrderedJson(c.value(QStringLiteral("created_at")).toString())},
            {QStringLiteral("updated_at"), OrderedJson(c.value(QStringLiteral("updated_at")).toString())},
            {QStringLiteral("category_uuid"),
             m_categories.contains(category.toString()) ? OrderedJson(category.toString()) : OrderedJson()},
        }));
    }
    OrderedJson categories = OrderedJson::array();
    for (const Row& row : m_categories) {
        const QJsonObject& c = row.columns;
        if (!(c.value(QStringLiteral("updated_at")).toString() > since))
            continue;
        OrderedJson record = OrderedJson::object();
        // The fixed list keeps the order of the keys the same in each record; the map's own order
        // gives the records sorted by uuid.
        for (const char* key : {"id", "uuid", "name", "icon_name", "is_deleted", "created_at", "updated_at"})
            record.insert(QString::fromLatin1(key), OrderedJson::fromJsonValue(c.value(QLatin1StringView(key))));
        categories.append(record);
    }
    OrderedJson::Object body{{QStringLiteral("last_sync_timestamp"), OrderedJson(since)},
                             {QStringLiteral("password_changes"), entries},
                             {QStringLiteral("category_changes"), categories}};
    // The key is absent when no size was set, which leaves the limit to the server.
    if (m_pageSize > 0)
        body.emplace_back(QStringLiteral("page_size"), OrderedJson(qint64(m_pageSize)));
    return OrderedJson(std::move(body)).toCompactJson();
}

// The later instant wins; on the same instant, the rule the server and the program share.
bool DeviceModel::replaces(const MergeTable& layout, const QJsonObject& change, const QJsonObject& stored)
{
    // Here the times are compared as instants, unlike in the payload, so two spellings of the same
    // moment tie and the tie text decides.
    const qint64 incoming = instant(change.value(QStringLiteral("updated_at")));
    const qint64 local = instant(stored.value(QStringLiteral("updated_at")));
    const bool entries = std::string_view(layout.name) == "passwords";
    const ChangeOrder::Kind kind = entries ? ChangeOrder::Kind::Entry : ChangeOrder::Kind::Category;
    QJsonObject row = stored;
    // The incoming change names its category under category_uuid, the stored row under
    // category_id. Copying the value lets both tie texts be built from the same key.
    if (entries)
        row[QStringLiteral("category_uuid")] = stored.value(QStringLiteral("category_id"));
    return ChangeOrder::replaces(incoming, ChangeOrder::tieText(kind, change), local, ChangeOrder::tieText(kind, row));
}

void DeviceModel::mergePhase(QMap<QString, Row>& table, const QJsonArray& changes, const MergeTable& layout,
                             const std::function<void(QJsonObject&)>& prepare,
                             const std::function<void(QJsonObject&)>& completeInsert)
{
    // Writes go to a copy while lookups use the old table. If a row stands at 10:00 and the batch
    // brings it at 10:05 and then at 10:03, both beat 10:00, so the second is written last and the
    // row ends at 10:03.
    QMap<QString, Row> next = table;
    for (const QJsonValue& item : changes) {
        QJsonObject change = item.toObject();
        // Stored rows hold 0 or 1. A 1, a text or a missing value in the reply counts as not
        // deleted; only a JSON true gives 1.
        change[QStringLiteral("is_deleted")] = change.value(QStringLiteral("is_deleted")) == QJsonValue(true) ? 1 : 0;
        prepare(change);
        const QString uuid = change.value(QStringLiteral("uuid")).toString();
        const auto stored = table.constFind(uuid); // as before the batch
        if (stored == table.constEnd()) {
            // A deletion of a row this device never had is skipped before the column checks, so it
            // leaves no trace and cannot fail.
            if (change.value(QStringLiteral("is_deleted")).toInt() != 0)
                continue;
            checkColumns(change, layout.columns);
            checkInsert(change, layout.required);
            // The old table lacks this uuid, so finding it in the copy means the same batch has
            // already inserted it.
            if (next.contains(uuid))
                throw std::runtime_error(std::string("UNIQUE constraint failed: ") + layout.name + ".uuid");
            // Runs after the column check, since it may add columns that a change is not allowed
            // to bring.
            completeInsert(change);
            next[uuid].columns = change;
        } else if (replaces(layout, item.toObject(), stored->columns)) {
            // The comparison above used the untouched item, because prepare has already taken
            // category_uuid out of an entry's change. An update needs no required columns: keys it
            // lacks keep their stored values.
            checkColumns(change, layout.columns);
            QJsonObject& row = next[uuid].columns;
            for (auto it = change.begin(); it != change.end(); ++it)
                row[it.key()] = it.value();
        }
    }
    // Reached only if no change threw, so a failed phase leaves the table as it was.
    table = next;
}

void DeviceModel::merge(const QJsonObject& reply)
{
    // All three parts are checked before anything is written. A missing key is neither an array
    // nor a string, so it fails as well.
    const QJsonValue entries = reply.value(QStringLiteral("password_changes"));
    const QJsonValue categories = reply.value(QStringLiteral("category_changes"));
    if (!entries.isArray() || !categories.isArray() || !reply.value(QStringLiteral("new_sync_timestamp")).isString())
        throw std::runtime_error("the reply is not a synchronisation reply");
    static const MergeTable categoryTable{
        "categories",
        kCategoryColumns,
        {QStringLiteral("uuid"), QStringLiteral("name"), QStringLiteral("created_at"), QStringLiteral("updated_at")}};
    static const MergeTable entryTable{"passwords",
                                       kEntryColumns,
                                       {QStringLiteral("uuid"), QStringLiteral("site"), QStringLiteral("username"),
                                        QStringLiteral("password"), QStringLiteral("created_at"),
                                        QStringLiteral("updated_at")}};
    // This phase commits on its own: if the entries fail afterwards, the merged categories stay.
    mergePhase(
        m_categories, categories.toArray(), categoryTable,
        [](QJsonObject& change) {
            // A category already stored therefore keeps its own icon and local id when the
            // server's change is applied.
            change.remove(QStringLiteral("icon_name"));
            change.remove(QStringLiteral("user_id"));
            change.remove(QStringLiteral("id"));
        },
        [this](QJsonObject& change) {
            // The number is taken only for a real insert, so skipped or rejected changes use none
            // up.
            change[QStringLiteral("id")] = m_nextCategoryId++;
            change[QStringLiteral("icon_name")] = QJsonValue();
        });
    mergePhase(
        m_entries, entries.toArray(), entryTable,
        [this](QJsonObject& change) {
            change.remove(QStringLiteral("id"));
            // category_uuid is not a column and would fail the check, so it is turned into
            // category_id. A category unknown here, such as one that arrived already deleted,
            // gives null.
            const QJsonValue categoryUuid = change.take(QStringLiteral("category_uuid"));
            change[QStringLiteral("category_id")] =
                m_categories.contains(categoryUuid.toString()) ? QJsonValue(categoryUuid.toString()) : QJsonValue();
        },
        [](QJsonObject&) {});
}

HttpReply DeviceModel::sync(SignedClient& client, const QString& token)
{
    const HttpReply reply =
        client.signedPost(QString::fromLatin1(ApiProtocol::kSyncPath), payload(), token, m_deviceId, m_clockOffset);
    // A refusal is returned to the caller, not thrown, and changes nothing on the device.
    if (reply.status != 200)
        return reply;
    const QJsonObject json = reply.json();
    merge(json);
    // Set only after the merge has succeeded; if merge throws, the next run asks from the same
    // time again and gets another chance at the same changes.
    m_lastSync = json.value(QStringLiteral("new_sync_timestamp")).toString();
    return reply;
}

QMap<QString, QString> DeviceModel::liveEntries() const
{
    // Deleted rows are left out, so the result can be compared between devices even if only one of
    // them still holds the deleted row.
    QMap<QString, QString> live;
    for (const Row& row : m_entries) {
        if (row.columns.value(QStringLiteral("is_deleted")).toInt() == 0)
            live.insert(row.columns.value(QStringLiteral("uuid")).toString(),
                        row.columns.value(QStringLiteral("site")).toString());
    }
    return live;
}

QMap<QString, QString> DeviceModel::liveCategories() const
{
    QMap<QString, QString> live;
    for (const Row& row : m_categories) {
        if (row.columns.value(QStringLiteral("is_deleted")).toInt() == 0)
            live.insert(row.columns.value(QStringLiteral("uuid")).toString(),
                        row.columns.value(QStringLiteral("name")).toString());
    }
    return live;
}
