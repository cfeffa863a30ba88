#include "server_key_move_test.h"

#include "protocol/api_protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

const QString kRegisterPath = QString::fromLatin1(ApiProtocol::kRegisterDevicePath);
const QString kSyncPath = QString::fromLatin1(ApiProtocol::kSyncPath);
const QString kSetupPath = QString::fromLatin1(ApiProtocol::kSetupInfoPath);
const QString kSalt = QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZg==");
const QString kHash = QStringLiteral("eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg=");
const QString kEpoch = QStringLiteral("1970-01-01T00:00:00.000Z");
const QString kTime = QStringLiteral("2024-05-01T08:30:00.250Z");
// Devices send at most this many changes in one request; the server sends at most 2000 back.
constexpr int kPage = 1000;

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A vault's records as a device sends them: every field the vault encrypts starts with `secret`,
// so that the version of each record the server holds can be told.
struct Records
{
    QJsonArray entries;
    QJsonArray categories;

    QJsonArray entriesFrom(qsizetype first, qsizetype count = -1) const
    {
        QJsonArray part;
        const qsizetype end = count < 0 ? entries.size() : std::min(entries.size(), first + count);
        for (qsizetype i = first; i < end; ++i)
            part.append(entries.at(i));
        return part;
    }
};

Records vaultRecords(const QString& prefix, const QString& secret, int entries, int categories)
{
    Records records;
    for (int i = 0; i < categories; ++i)
        records.categories.append(QJsonObject{
            {QStringLiteral("id"), i + 1},
            {QStringLiteral("uuid"), QStringLiteral("%1-c-%2").arg(prefix).arg(i)},
            {QStringLiteral("name"), QStringLiteral("%1-name-%2").arg(secret).arg(i)},
            {QStringLiteral("icon_name"), QJsonValue::Null},
            {QStringLiteral("is_deleted"), 0},
            {QStringLiteral("created_at"), kTime},
            {QStringLiteral("updated_at"), kTime},
        });
    for (int i = 0; i < entries; ++i)
        records.entries.append(QJsonObject{
            {QStringLiteral("uuid"), QStringLiteral("%1-e-%2").arg(prefix).arg(i)},
            {QStringLiteral("site"), QStringLiteral("%1-site-%2").arg(secret).arg(i)},
            {QStringLiteral("username"), QStringLiteral("%1-user-%2").arg(secret).arg(i)},
            {QStringLiteral("password"), QStringLiteral("%1-pw-%2").arg(secret).arg(i)},
            {QStringLiteral("notes"), QJsonValue::Null},
            {QStringLiteral("url"), QString()},
            {QStringLiteral("is_deleted"), false},
            {QStringLiteral("created_at"), kTime},
            {QStringLiteral("updated_at"), kTime},
            {QStringLiteral("category_uuid"),
             categories > 0 ? QJsonValue(QStringLiteral("%1-c-%2").arg(prefix).arg(i % categories))
                            : QJsonValue(QJsonValue::Null)},
        });
    return records;
}

// A synchronisation payload; `generation` is left out when undefined.
QByteArray syncBody(const QString& since, const QJsonArray& entries = {}, const QJsonArray& categories = {},
                    const QJsonValue& generation = QJsonValue::Undefined)
{
    QJsonObject body{{QStringLiteral("last_sync_timestamp"), since},
                     {QStringLiteral("password_changes"), entries},
                     {QStringLiteral("category_changes"), categories}};
    if (!generation.isUndefined())
        body.insert(QStringLiteral("key_generation"), generation);
    return compact(body);
}

QByteArray registration(const QString& deviceId, const QString& salt = kSalt, const QString& hash = kHash)
{
    return compact({{QStringLiteral("device_id"), deviceId},
                    {QStringLiteral("master_key_salt"), salt},
                    {QStringLiteral("verification_hash"), hash}});
}

QString markOf(const HttpReply& reply)
{
    return reply.json().value(QStringLiteral("new_sync_timestamp")).toString();
}

// Sends a device's records in requests of at most kPage changes (the categories in the first),
// from `since` on; gives the device's last mark, or an empty text when a request failed.
QString push(SignedClient& client, const QString& token, const QString& deviceId, QString since, const Records& records)
{
    qsizetype next = 0;
    for (bool first = true; first || next < records.entries.size(); first = false) {
        const qsizetype room = first ? kPage - records.categories.size() : kPage;
        const HttpReply reply = client.signedPost(
            kSyncPath, syncBody(since, records.entriesFrom(next, room), first ? records.categories : QJsonArray()),
            token, deviceId);
        if (reply.status != 200) {
            qWarning("push refused: %s", reply.body.left(300).constData());
            return {};
        }
        next += room;
        since = markOf(reply);
    }
    return since;
}

// Everything a device gets from `since` on, page after page: "e:" or "c:" and the uuid → record.
struct Fetched
{
    int status = 0;
    int errorCode = 0;
    QMap<QString, QJsonObject> records;
    QString mark;
};

Fetched fetchAll(SignedClient& client, const QString& token, const QString& deviceId, QString since, int generation)
{
    Fetched fetched;
    for (;;) {
        const HttpReply reply = client.signedPost(kSyncPath, syncBody(since, {}, {}, generation), token, deviceId);
        fetched.status = reply.status;
        fetched.errorCode = reply.errorCode();
        if (reply.status != 200)
            return fetched;
        const QJsonObject json = reply.json();
        for (const QJsonValue& entry : json.value(QStringLiteral("password_changes")).toArray())
            fetched.records.insert(QStringLiteral("e:") + entry[QStringLiteral("uuid")].toString(), entry.toObject());
        for (const QJsonValue& category : json.value(QStringLiteral("category_changes")).toArray())
            fetched.records.insert(QStringLiteral("c:") + category[QStringLiteral("uuid")].toString(),
                                   category.toObject());
        since = markOf(reply);
        fetched.mark = since;
        if (!json.value(QStringLiteral("has_more")).toBool())
            return fetched;
    }
}

// The secret every fetched record carries ("old", "new"), or a text naming the mix.
QString secretOf(const QMap<QString, QJsonObject>& records)
{
    QSet<QString> secrets;
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        const QString field = it.key().startsWith(QStringLiteral("e:"))
                                  ? it->value(QStringLiteral("password")).toString()
                                  : it->value(QStringLiteral("name")).toString();
        secrets.insert(field.section(u'-', 0, 0));
    }
    QStringList sorted = secrets.values();
    sorted.sort();
    return sorted.join(u'+');
}

HttpReply setupInfo(SignedClient& client, const QString& token)
{
    return client.get(kSetupPath, {{ApiProtocol::kHeaderAuthToken, token.toUtf8()}});
}

// A server process of a test's own, on a database of its own, that the test may kill.
struct OwnServer
{
    ServerProcess process;
    std::unique_ptr<SignedClient> client;

    bool start(const QString& database, const TestCertificate& certificate)
    {
        if (!process.start(database, &certificate))
            return false;
        client = std::make_unique<SignedClient>(process.url(), certificate.certificate());
        return true;
    }
};

} // namespace

ServerKeyMoveTest::ServerKeyMoveTest(ServerFixture::Backend backend)
    : m_fixture(backend)
{
}

void ServerKeyMoveTest::initTestCase()
{
    if (m_fixture.postgresMissing())
        QSKIP("PostgreSQL is not installed");
    QVERIFY2(m_fixture.setUp(), qPrintable(m_fixture.problem()));
}

QString ServerKeyMoveTest::account(const QStringList& devices, QString* name)
{
    const QString token = m_fixture.createAccount(name);
    for (const QString& device : devices) {
        const HttpReply reply = m_fixture.client().signedPost(kRegisterPath, registration(device), token, device);
        if (reply.status != 200)
            qWarning("registration failed: %s", reply.body.constData());
    }
    return token;
}

QString ServerKeyMoveTest::query(const QString& database, const QString& sql)
{
    QProcess tool;
    if (m_fixture.backend() == ServerFixture::Backend::Sqlite)
        tool.start(QStringLiteral("sqlite3"), {database, sql});
    else
        tool.start(PostgresInstance::binaryFolder() + QStringLiteral("/psql"),
                   {QStringLiteral("--no-psqlrc"), QStringLiteral("--quiet"), QStringLiteral("--no-align"),
                    QStringLiteral("--tuples-only"), QStringLiteral("--set=ON_ERROR_STOP=1"), database,
                    QStringLiteral("--command"), sql});
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0)
        return QStringLiteral("query failed: ") + QString::fromUtf8(tool.readAllStandardError());
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

QString ServerKeyMoveTest::snapshot(const QString& database, const QString& name)
{
    const QString account = QStringLiteral("(SELECT id FROM accounts WHERE name = '%1')").arg(name);
    return query(database,
                 QStringLiteral("SELECT last_seq, key_generation, master_key_salt, verification_hash FROM accounts "
                                "WHERE name = '%1'")
                     .arg(name)) +
           QStringLiteral("\n--\n") +
           query(database, QStringLiteral("SELECT kind, uuid, seq, updated_us, origin_device, payload FROM records "
                                          "WHERE account_id = %1 ORDER BY kind, uuid")
                               .arg(account)) +
           QStringLiteral("\n--\n") +
           query(database, QStringLiteral("SELECT m.device_id, m.mark, m.seq, m.clock_us FROM sync_marks m "
                                          "JOIN devices d ON d.device_id = m.device_id WHERE d.account_id = %1 "
                                          "ORDER BY m.device_id, m.mark")
                               .arg(account)) +
           QStringLiteral("\n--\n") +
           query(database, QStringLiteral("SELECT move_id, kind, uuid, device_id, updated_us, payload "
                                          "FROM key_move_records WHERE account_id = %1 ORDER BY move_id, kind, uuid")
                               .arg(account));
}

void ServerKeyMoveTest::accountsFromBeforeMovesAreOnTheirFirstKey()
{
    const QString database = m_fixture.newDatabase();
    const QString token = ServerProcess::createAccount(QStringLiteral("from-before"), database);
    const QString device = QStringLiteral("before-device");
    auto server = std::make_unique<OwnServer>();
    QVERIFY(server->start(database, m_fixture.certificate()));
    QCOMPARE(server->client->signedPost(kRegisterPath, registration(device), token, device).status, 200);
    const Records old = vaultRecords(QStringLiteral("before"), QStringLiteral("old"), 3, 1);
    QVERIFY(!push(*server->client, token, device, kEpoch, old).isEmpty());
    server.reset();

    // The database as the server of schema version 2 left it.
    for (const char* statement : {"ALTER TABLE accounts DROP COLUMN key_generation", "DROP TABLE key_move_records",
                                  "UPDATE schema_version SET version = 2"})
        QCOMPARE(query(database, QString::fromLatin1(statement)), QString());

    server = std::make_unique<OwnServer>();
    QVERIFY(server->start(database, m_fixture.certificate()));
    QCOMPARE(query(database, QStringLiteral("SELECT version FROM schema_version")), QStringLiteral("3"));
    QCOMPARE(setupInfo(*server->client, token).json().value(QStringLiteral("key_generation")).toInt(), 1);
    const Fetched fetched = fetchAll(*server->client, token, device, kEpoch, 1);
    QCOMPARE(fetched.records.size(), 4);
    QCOMPARE(secretOf(fetched.records), QStringLiteral("old"));
}

void ServerKeyMoveTest::syncNamesTheKeyGeneration_data()
{
    QTest::addColumn<QJsonValue>("generation");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    const QJsonValue absent(QJsonValue::Undefined);
    const int invalid = ApiProtocol::kInvalidRequest;
    QTest::newRow("first key, none named") << absent << 200 << 0;
    QTest::newRow("first key, null") << QJsonValue(QJsonValue::Null) << 200 << 0;
    QTest::newRow("first key, 1") << QJsonValue(1) << 200 << 0;
    QTest::newRow("first key, 2") << QJsonValue(2) << 400 << invalid;
    QTest::newRow("first key, 0") << QJsonValue(0) << 400 << invalid;
    QTest::newRow("first key, -1") << QJsonValue(-1) << 400 << invalid;
    QTest::newRow("first key, 1.5") << QJsonValue(1.5) << 400 << invalid;
    QTest::newRow("first key, a text") << QJsonValue(QStringLiteral("1")) << 400 << invalid;
}

void ServerKeyMoveTest::syncNamesTheKeyGeneration()
{
    QFETCH(QJsonValue, generation);
    QFETCH(int, status);
    QFETCH(int, code);
    const QString mover = QStringLiteral("gen-mover-%1").arg(++m_accounts);
    const QString other = QStringLiteral("gen-other-%1").arg(m_accounts);
    QString name;
    const QString token = account({mover, other}, &name);
    SignedClient& client = m_fixture.client();
    const Records old = vaultRecords(QStringLiteral("gen%1").arg(m_accounts), QStringLiteral("old"), 2, 1);
    const QString moverMark = push(client, token, mover, kEpoch, old);
    const QString otherMark = push(client, token, other, kEpoch, {});
    QVERIFY(!moverMark.isEmpty() && !otherMark.isEmpty());

    // The other device sends a change with its synchronisation.
    const Records change = vaultRecords(QStringLiteral("gen%1-change").arg(m_accounts), QStringLiteral("late"), 1, 0);
    const QString before = snapshot(m_fixture.database(), name);
    const HttpReply reply =
        client.signedPost(kSyncPath, syncBody(otherMark, change.entries, {}, generation), token, other);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.errorCode(), code);
    if (status == 200) {
        // It gets what it lacks, and its change is kept.
        QCOMPARE(reply.json().value(QStringLiteral("password_changes")).toArray().size(), 0);
        QVERIFY(snapshot(m_fixture.database(), name).contains(QStringLiteral("late-pw-0")));
        return;
    }
    // A refusal takes nothing, numbers nothing, issues no mark.
    QCOMPARE(snapshot(m_fixture.database(), name), before);
}
