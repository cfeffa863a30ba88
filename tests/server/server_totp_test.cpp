#include "server_totp_test.h"

#include "account_store.h"
#include "change_record_codec.h"
#include "database_location.h"
#include "db_connection.h"
#include "device_model.h"
#include "protocol/api_protocol.h"
#include "protocol/ordered_json.h"
#include "protocol/random_source.h"
#include "protocol/timestamps.h"
#include "schema_migrator.h"
#include "server_database.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <chrono>
#include <stdexcept>

namespace {

const QString kRegisterPath = QString::fromLatin1(ApiProtocol::kRegisterDevicePath);
const QString kSyncPath = QString::fromLatin1(ApiProtocol::kSyncPath);
const QString kSetupPath = QString::fromLatin1(ApiProtocol::kSetupInfoPath);
const QString kUploadPath = QString::fromLatin1(ApiProtocol::kKeyMoveUploadPath);
const QString kCommitPath = QString::fromLatin1(ApiProtocol::kKeyMoveCommitPath);
const QString kSalt = QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZg==");
const QString kHash = QStringLiteral("eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg=");
const QString kNewSalt = QStringLiteral("bmV3c2FsdG5ld3NhbHQ=");
const QString kNewHash = QStringLiteral("bmV3aGFzaG5ld2hhc2huZXdoYXNo");
const QString kEpoch = QStringLiteral("1970-01-01T00:00:00.000Z");
const QString kCreated = QStringLiteral("2024-05-01T08:30:00.250Z");
const QString kOutdated = QStringLiteral("Actualiza el programa para sincronizar.");
// The protocol of a device that knows secrets; a body without the key is of the first protocol.
const QJsonValue kSecondProtocol(2);
const QJsonValue kFirstProtocol(QJsonValue::Undefined);

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject withProtocol(QJsonObject body, const QJsonValue& protocol)
{
    if (!protocol.isUndefined())
        body.insert(QStringLiteral("protocol_version"), protocol);
    return body;
}

QString nowText()
{
    using namespace std::chrono;
    return formatUtcTimestamp(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// An entry record as a device sends it; `totp` is left out when undefined.
QJsonObject entry(const QString& uuid, const QString& site, const QString& time,
                  const QJsonValue& totp = QJsonValue::Undefined)
{
    QJsonObject record{
        {QStringLiteral("uuid"), uuid},
        {QStringLiteral("site"), site},
        {QStringLiteral("username"), QStringLiteral("user")},
        {QStringLiteral("password"), QStringLiteral("secret")},
        {QStringLiteral("notes"), QString()},
        {QStringLiteral("url"), QString()},
        {QStringLiteral("is_deleted"), false},
        {QStringLiteral("created_at"), kCreated},
        {QStringLiteral("updated_at"), time},
        {QStringLiteral("category_uuid"), QJsonValue::Null},
    };
    if (!totp.isUndefined())
        record.insert(QStringLiteral("totp"), totp);
    return record;
}

QByteArray syncBody(const QString& since, const QJsonArray& entries, const QJsonValue& protocol,
                    const QJsonValue& generation = QJsonValue::Undefined)
{
    QJsonObject body{{QStringLiteral("last_sync_timestamp"), since},
                     {QStringLiteral("password_changes"), entries},
                     {QStringLiteral("category_changes"), QJsonArray()}};
    if (!generation.isUndefined())
        body.insert(QStringLiteral("key_generation"), generation);
    return compact(withProtocol(body, protocol));
}

QByteArray uploadBody(const QString& moveId, const QJsonArray& entries, const QJsonValue& protocol)
{
    return compact(withProtocol({{QStringLiteral("move_id"), moveId},
                                 {QStringLiteral("key_generation"), 1},
                                 {QStringLiteral("password_changes"), entries},
                                 {QStringLiteral("category_changes"), QJsonArray()}},
                                protocol));
}

QByteArray commitBody(const QString& moveId, const QString& since, qsizetype entries, const QJsonValue& protocol)
{
    return compact(withProtocol({{QStringLiteral("move_id"), moveId},
                                 {QStringLiteral("key_generation"), 1},
                                 {QStringLiteral("last_sync_timestamp"), since},
                                 {QStringLiteral("master_key_salt"), kNewSalt},
                                 {QStringLiteral("verification_hash"), kNewHash},
                                 {QStringLiteral("password_count"), qint64(entries)},
                                 {QStringLiteral("category_count"), 0}},
                                protocol));
}

QJsonObject registration(const QString& deviceId)
{
    return {{QStringLiteral("device_id"), deviceId},
            {QStringLiteral("master_key_salt"), kSalt},
            {QStringLiteral("verification_hash"), kHash}};
}

QString messageOf(const HttpReply& reply)
{
    return reply.json()[QStringLiteral("error")][QStringLiteral("message")].toString();
}

// The entries a device of the second protocol gets from the epoch on, by uuid.
QMap<QString, QJsonObject> fetchEntries(SignedClient& client, const QString& token, const QString& deviceId,
                                        const QJsonValue& generation = QJsonValue::Undefined)
{
    QMap<QString, QJsonObject> entries;
    const HttpReply reply =
        client.signedPost(kSyncPath, syncBody(kEpoch, {}, kSecondProtocol, generation), token, deviceId);
    if (reply.status != 200)
        qWarning("fetch refused: %s", reply.body.constData());
    for (const QJsonValue& record : reply.json().value(QStringLiteral("password_changes")).toArray())
        entries.insert(record[QStringLiteral("uuid")].toString(), record.toObject());
    return entries;
}

// One synchronisation of a device of the first protocol. A reply its vault could not merge (a key
// it has no column for) reads as status 0 with the reason as body.
HttpReply syncFirstProtocol(DeviceModel& device, SignedClient& client, const QString& token)
{
    try {
        return device.sync(client, token);
    } catch (const std::exception& error) {
        HttpReply failed;
        failed.body = error.what();
        return failed;
    }
}

#define VERIFY_OUTDATED(reply)                                                                                         \
    do {                                                                                                               \
        const HttpReply refused = (reply);                                                                             \
        QCOMPARE(refused.status, 409);                                                                                 \
        QCOMPARE(refused.errorCode(), int(ApiProtocol::kClientOutdated));                                              \
        QCOMPARE(messageOf(refused), kOutdated);                                                                       \
    } while (false)

} // namespace

ServerTotpTest::ServerTotpTest(ServerFixture::Backend backend)
    : m_fixture(backend)
{
}

void ServerTotpTest::initTestCase()
{
    if (m_fixture.postgresMissing())
        QSKIP("PostgreSQL is not installed");
    QVERIFY2(m_fixture.setUp(), qPrintable(m_fixture.problem()));
    m_token = account({m_device});
}

QString ServerTotpTest::account(const QStringList& devices, QString* name)
{
    const QString token = m_fixture.createAccount(name);
    for (const QString& device : devices) {
        const HttpReply reply =
            m_fixture.client().signedPost(kRegisterPath, compact(registration(device)), token, device);
        if (reply.status != 200)
            qWarning("registration failed: %s", reply.body.constData());
    }
    return token;
}

void ServerTotpTest::totpTravelsAsSent_data()
{
    QTest::addColumn<QJsonValue>("totp"); // undefined: the key left out
    QTest::addColumn<int>("status");
    QTest::newRow("a text") << QJsonValue(QStringLiteral(R"(djE6bm9uY2U=:Y2lwaGVy "ñ" \/)")) << 200;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << 200;
    QTest::newRow("an empty text") << QJsonValue(QString()) << 200;
    QTest::newRow("left out") << QJsonValue(QJsonValue::Undefined) << 200;
    QTest::newRow("a number") << QJsonValue(7) << 400;
    QTest::newRow("a boolean") << QJsonValue(true) << 400;
    QTest::newRow("an object") << QJsonValue(QJsonObject{{QStringLiteral("t"), QStringLiteral("x")}}) << 400;
    QTest::newRow("a list") << QJsonValue(QJsonArray{QStringLiteral("x")}) << 400;
}

void ServerTotpTest::totpTravelsAsSent()
{
    QFETCH(QJsonValue, totp);
    QFETCH(int, status);
    const QString sender = QStringLiteral("travel-sender-%1").arg(++m_accounts);
    const QString receiver = QStringLiteral("travel-receiver-%1").arg(m_accounts);
    const QString token = account({sender, receiver});
    SignedClient& client = m_fixture.client();

    const QJsonObject sent = entry(QStringLiteral("travel-entry"), QStringLiteral("site"), nowText(), totp);
    const HttpReply reply = client.signedPost(kSyncPath, syncBody(kEpoch, {sent}, kSecondProtocol), token, sender);
    QCOMPARE(reply.status, status);
    const HttpReply received = client.signedPost(kSyncPath, syncBody(kEpoch, {}, kSecondProtocol), token, receiver);
    QCOMPARE(received.status, 200);
    const QJsonArray entries = received.json().value(QStringLiteral("password_changes")).toArray();
    if (status != 200) {
        QCOMPARE(reply.errorCode(), int(ApiProtocol::kInvalidRequest));
        QVERIFY2(messageOf(reply).contains(QStringLiteral("\"totp\"")), qPrintable(messageOf(reply)));
        QCOMPARE(entries.size(), 0);
        return;
    }

    // The other device gets the record as it was sent, "totp" in its place after "url" or not at all.
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.at(0).toObject(), sent);
    const QByteArray place =
        totp.isUndefined()
            ? QByteArray(R"("url":"","is_deleted":false)")
            : R"("url":"","totp":)" + OrderedJson::fromJsonValue(totp).toCompactJson() + R"(,"is_deleted":false)";
    QVERIFY2(received.body.contains(place), received.body.constData());

    // A device of the first protocol gets no "totp" at all, and none while a secret is kept.
    const HttpReply first = client.signedPost(kSyncPath, syncBody(kEpoch, {}, kFirstProtocol), token, receiver);
    if (totp.isString() && !totp.toString().isEmpty()) {
        VERIFY_OUTDATED(first);
        return;
    }
    QCOMPARE(first.status, 200);
    QVERIFY2(!first.body.contains("totp"), first.body.constData());
    QJsonObject withoutTotp = sent;
    withoutTotp.remove(QStringLiteral("totp"));
    QCOMPARE(first.json().value(QStringLiteral("password_changes")).toArray(), QJsonArray{withoutTotp});
}

void ServerTotpTest::bodiesStateTheirProtocol_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("version"); // undefined: the key left out
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    struct Endpoint
    {
        const char* name;
        QString path;
        int acceptedStatus;
        int acceptedCode;
    };
    // A commit that is well formed goes on to the vault's checks: this one names no synchronisation.
    const Endpoint endpoints[] = {{"register", kRegisterPath, 200, 0},
                                  {"sync", kSyncPath, 200, 0},
                                  {"key upload", kUploadPath, 200, 0},
                                  {"key commit", kCommitPath, 409, ApiProtocol::kVaultChangedDuringMove}};
    const int invalid = ApiProtocol::kInvalidRequest;
    for (const Endpoint& endpoint : endpoints) {
        const auto row = [&](const char* what, const QJsonValue& version, bool accepted) {
            QTest::addRow("%s, %s", endpoint.name, what)
                << endpoint.path << version << (accepted ? endpoint.acceptedStatus : 400)
                << (accepted ? endpoint.acceptedCode : invalid);
        };
        row("none stated", QJsonValue(QJsonValue::Undefined), true);
        row("1", QJsonValue(1), true);
        row("2", QJsonValue(2), true);
        row("0", QJsonValue(0), false);
        row("-1", QJsonValue(-1), false);
        row("a text", QJsonValue(QStringLiteral("2")), false);
        row("2.5", QJsonValue(2.5), false);
        row("null", QJsonValue(QJsonValue::Null), false);
        row("3, newer than the server's", QJsonValue(3), false);
    }
}

void ServerTotpTest::bodiesStateTheirProtocol()
{
    QFETCH(QString, path);
    QFETCH(QJsonValue, version);
    QFETCH(int, status);
    QFETCH(int, code);
    QJsonObject body;
    if (path == kRegisterPath)
        body = registration(m_device);
    else if (path == kSyncPath)
        body = QJsonDocument::fromJson(syncBody(kEpoch, {}, kFirstProtocol)).object();
    else if (path == kUploadPath)
        body = QJsonDocument::fromJson(uploadBody(QStringLiteral("m-1"), {}, kFirstProtocol)).object();
    else
        body = QJsonDocument::fromJson(commitBody(QStringLiteral("m-1"), QString(), 0, kFirstProtocol)).object();
    const HttpReply reply =
        m_fixture.client().signedPost(path, compact(withProtocol(body, version)), m_token, m_device);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.errorCode(), code);
    if (version == QJsonValue(3))
        QVERIFY2(messageOf(reply).contains(QStringLiteral("protocol version 3")), qPrintable(messageOf(reply)));
}

void ServerTotpTest::firstProtocolDevicesAreRefusedWhileASecretIsKept()
{
    DeviceModel old(QStringLiteral("first-old"));
    const QString current = QStringLiteral("first-current");
    QString name;
    const QString token = account({old.deviceId(), current}, &name);
    SignedClient& client = m_fixture.client();
    const auto send = [&](const QJsonObject& record) {
        return client.signedPost(kSyncPath, syncBody(kEpoch, {record}, kSecondProtocol), token, current);
    };

    const QString mail = old.addEntry(QStringLiteral("mail"));
    const QString bank = old.addEntry(QStringLiteral("bank"));
    QCOMPARE(syncFirstProtocol(old, client, token).status, 200);
    // The current device writes entries with "totp" even when they hold no secret; the old device
    // merges them all the same.
    QCOMPARE(send(entry(mail, QStringLiteral("mail-current"), nowText(), QJsonValue::Null)).status, 200);
    HttpReply reply = syncFirstProtocol(old, client, token);
    QVERIFY2(reply.status == 200, reply.body.constData());
    QCOMPARE(old.liveEntries().value(mail), QStringLiteral("mail-current"));

    // The old device stages a move to a new key while no secret is kept.
    QJsonArray moved;
    for (const QString& uuid : {mail, bank})
        moved.append(entry(uuid, QStringLiteral("moved"),
                           old.entries()[uuid].columns.value(QStringLiteral("updated_at")).toString()));
    QCOMPARE(client
                 .signedPost(kUploadPath, uploadBody(QStringLiteral("old-move"), moved, kFirstProtocol), token,
                             old.deviceId())
                 .status,
             200);

    // A secret arrives; from then on the old device's synchronisations, uploads and commit change nothing.
    const QString secret = QStringLiteral("djE6c2VjcmV0");
    QCOMPARE(send(entry(mail, QStringLiteral("mail-2fa"), nowText(), secret)).status, 200);
    old.editEntry(mail, QStringLiteral("mail-old"));
    old.addEntry(QStringLiteral("forum"));
    const QString before = m_fixture.snapshot(m_fixture.database(), name);
    QVERIFY2(before.contains(secret) && before.contains(QStringLiteral("old-move")), qPrintable(before));
    VERIFY_OUTDATED(syncFirstProtocol(old, client, token));
    QJsonArray movedAgain;
    for (const QString& uuid : {mail, bank})
        movedAgain.append(entry(uuid, QStringLiteral("moved-again"), nowText()));
    VERIFY_OUTDATED(client.signedPost(kUploadPath, uploadBody(QStringLiteral("old-move"), movedAgain, kFirstProtocol),
                                      token, old.deviceId()));
    VERIFY_OUTDATED(client.signedPost(
        kCommitPath, commitBody(QStringLiteral("old-move"), old.lastSync(), 2, kFirstProtocol), token, old.deviceId()));
    QCOMPARE(m_fixture.snapshot(m_fixture.database(), name), before);
    QMap<QString, QJsonObject> kept = fetchEntries(client, token, current);
    QCOMPARE(kept.size(), 2);
    QCOMPARE(kept[mail].value(QStringLiteral("totp")), QJsonValue(secret));
    QCOMPARE(kept[mail].value(QStringLiteral("site")), QJsonValue(QStringLiteral("mail-2fa")));

    // Setting up and registering are not refused: a device of the first protocol hears at its
    // first synchronisation.
    const QString joining = QStringLiteral("first-joining");
    QCOMPARE(client.signedPost(kRegisterPath, compact(registration(joining)), token, joining).status, 200);
    QCOMPARE(client.get(kSetupPath, {{ApiProtocol::kHeaderAuthToken, token.toUtf8()}}).status, 200);
    VERIFY_OUTDATED(client.signedPost(kSyncPath, syncBody(kEpoch, {}, kFirstProtocol), token, joining));

    // Once the secret is cleared the old device synchronises again: its edit loses to the later
    // one, its new entry arrives, and what it writes from then on is kept without "totp".
    QCOMPARE(send(entry(mail, QStringLiteral("mail-no-2fa"), nowText(), QString())).status, 200);
    reply = syncFirstProtocol(old, client, token);
    QVERIFY2(reply.status == 200, reply.body.constData());
    QCOMPARE(old.liveEntries().value(mail), QStringLiteral("mail-no-2fa"));
    old.editEntry(bank, QStringLiteral("bank-old"));
    QCOMPARE(syncFirstProtocol(old, client, token).status, 200);
    kept = fetchEntries(client, token, current);
    QCOMPARE(kept.size(), 3);
    QCOMPARE(kept[mail].value(QStringLiteral("totp")), QJsonValue(QString()));
    QCOMPARE(kept[bank].value(QStringLiteral("site")), QJsonValue(QStringLiteral("bank-old")));
    QVERIFY(!kept[bank].contains(QStringLiteral("totp")));
}

void ServerTotpTest::aSecretCommittedWithAKeyMoveCounts()
{
    const QString old = QStringLiteral("move-old");
    const QString mover = QStringLiteral("move-current");
    const QString token = account({old, mover});
    SignedClient& client = m_fixture.client();
    const QString time = nowText();
    const QString uuid = QStringLiteral("move-entry");
    HttpReply reply = client.signedPost(
        kSyncPath, syncBody(kEpoch, {entry(uuid, QStringLiteral("site"), time, QJsonValue::Null)}, kSecondProtocol),
        token, mover);
    QCOMPARE(reply.status, 200);
    const QString moverMark = reply.json().value(QStringLiteral("new_sync_timestamp")).toString();

    // The move stages the entry with a secret; staged records count only once committed.
    const QString secret = QStringLiteral("bmV3OnNlY3JldA==");
    QCOMPARE(client
                 .signedPost(kUploadPath,
                             uploadBody(QStringLiteral("move"), {entry(uuid, QStringLiteral("site"), time, secret)},
                                        kSecondProtocol),
                             token, mover)
                 .status,
             200);
    QCOMPARE(client.signedPost(kSyncPath, syncBody(kEpoch, {}, kFirstProtocol), token, old).status, 200);
    reply =
        client.signedPost(kCommitPath, commitBody(QStringLiteral("move"), moverMark, 1, kSecondProtocol), token, mover);
    QVERIFY2(reply.status == 200, reply.body.constData());

    VERIFY_OUTDATED(client.signedPost(kSyncPath, syncBody(kEpoch, {}, kFirstProtocol, 2), token, old));
    QCOMPARE(fetchEntries(client, token, old, 2).value(uuid).value(QStringLiteral("totp")), QJsonValue(secret));
}

void ServerTotpTest::databasesOfSchemaVersion3AreUpgraded()
{
    // A database as the server of schema version 3 made and filled it: an account with a device, its
    // records, and a move staged.
    const QString location = m_fixture.newDatabase();
    const QString device = QStringLiteral("v3-device");
    QString token;
    QByteArrayList payloads;
    {
        ServerDatabase database(DatabaseLocation::parse(location));
        DbConnection& db = database.connection();
        SchemaMigrator::migrate(db, 3);
        db.inTransaction(DbConnection::TransactionKind::Write, [&] {
            const qint64 now = 1'714'552'200'000'000;
            token = AccountStore::createAccount(db, QStringLiteral("from-version-3"), systemRandom(), now).text;
            const Account account = *AccountStore::accountByName(db, QStringLiteral("from-version-3"));
            AccountStore::fixVault(db, account.id, kSalt, kHash);
            Device registered;
            registered.deviceId = device;
            registered.accountId = account.id;
            registered.registeredUs = now;
            AccountStore::saveDevice(db, registered);
            for (int i = 0; i < 3; ++i) {
                const ChangeRecord record = ChangeRecordCodec::readEntry(
                    entry(QStringLiteral("v3-entry-%1").arg(i), QStringLiteral("site-%1").arg(i), kCreated), i);
                payloads.append(record.payload);
                db.run(QStringLiteral("INSERT INTO records (account_id, kind, uuid, seq, updated_us, origin_device, "
                                      "payload) VALUES (?, 0, ?, ?, ?, ?, ?)"),
                       {account.id, record.uuid, i + 1, record.updatedUs, device, QString::fromUtf8(record.payload)});
                db.run(QStringLiteral("INSERT INTO key_move_records (account_id, move_id, kind, uuid, device_id, "
                                      "updated_us, payload, staged_us) VALUES (?, 'v3-move', 0, ?, ?, ?, ?, ?)"),
                       {account.id, record.uuid, device, record.updatedUs, QString::fromUtf8(record.payload), now});
            }
            db.run(QStringLiteral("UPDATE accounts SET last_seq = 3 WHERE id = ?"), {account.id});
        });
    }
    QCOMPARE(m_fixture.query(location, QStringLiteral("SELECT version FROM schema_version")), QStringLiteral("3"));

    ServerProcess server;
    QVERIFY(server.start(location, &m_fixture.certificate()));
    SignedClient client(server.url(), m_fixture.certificate().certificate());
    QCOMPARE(m_fixture.query(location, QStringLiteral("SELECT version FROM schema_version")), QStringLiteral("4"));
    QCOMPARE(m_fixture.query(location, QStringLiteral("SELECT COUNT(*) FROM key_move_records")), QStringLiteral("3"));
    // No record holds a secret: a device of the first protocol gets every record as it was kept.
    const HttpReply reply = client.signedPost(kSyncPath, syncBody(kEpoch, {}, kFirstProtocol), token, device);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body.count("\"uuid\":\"v3-entry-"), 3);
    for (const QByteArray& payload : std::as_const(payloads))
        QVERIFY2(reply.body.contains(payload), payload.constData());
}
