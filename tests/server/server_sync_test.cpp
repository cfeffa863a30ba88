/*
 * Drives model devices against a running server and checks that their vaults end up equal after
 * conflicts, skewed clocks, lost replies, paging and restores. A test registers its devices on a
 * fresh account, changes records on the DeviceModel objects, exchanges them through signed
 * requests and compares what the devices then hold. The tests share one fixture and its server,
 * which initTestCase has to set up first; the new account and the counter m_devices, raised once
 * per test run, keep one test's records and device ids apart from the next.
 */
#include "server_sync_test.h"

#include "protocol/api_protocol.h"
#include "protocol/timestamps.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using namespace std::chrono_literals;

namespace {

const QString kRegisterPath = QString::fromLatin1(ApiProtocol::kRegisterDevicePath);

// A macro, so that the return inside QVERIFY2 leaves the test itself; the loop form makes it a
// single statement that takes a semicolon. It reads m_fixture, so it works in members of this
// class only.
#define SYNC(device, token)                                                                                            \
    do {                                                                                                               \
        const HttpReply syncReply = (device).sync(m_fixture.client(), (token));                                        \
        QVERIFY2(syncReply.status == 200, syncReply.body.constData());                                                 \
    } while (false)

} // namespace

ServerSyncTest::ServerSyncTest(ServerFixture::Backend backend)
    : m_fixture(backend)
{
}

// QtTest calls this before the other slots, and a skip or failure here keeps them from running.
void ServerSyncTest::initTestCase()
{
    if (m_fixture.postgresMissing())
        QSKIP("PostgreSQL is not installed");
    QVERIFY2(m_fixture.setUp(), qPrintable(m_fixture.problem()));
}

// Creates an account, registers the given devices on it one by one and returns the token that
// later requests need. A refused registration only leaves a warning, since the QtTest check macros
// return no value and cannot be used in a function that returns a string.
QString ServerSyncTest::account(std::initializer_list<DeviceModel*> devices)
{
    const QString token = m_fixture.createAccount();
    for (DeviceModel* device : devices) {
        const QJsonObject body{
            {QStringLiteral("device_id"), device->deviceId()},
            {QStringLiteral("master_key_salt"), QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==")},
            {QStringLiteral("verification_hash"), QStringLiteral("eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg=")},
            {QStringLiteral("device_name"), device->deviceId()},
            {QStringLiteral("device_os"), QStringLiteral("Linux")},
        };
        const HttpReply reply = m_fixture.client().signedPost(
            kRegisterPath, QJsonDocument(body).toJson(QJsonDocument::Compact), token, device->deviceId());
        if (reply.status != 200)
            qWarning("registration failed: %s", reply.body.constData());
    }
    return token;
}

// Syncs the devices in the order listed, one after the other, and repeats the list rounds times.
// Order matters: a device can receive another's change only after that one has sent it. A failed
// check returns from here and not from the calling test, unlike SYNC.
void ServerSyncTest::syncAll(const QString& token, std::initializer_list<DeviceModel*> devices, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        for (DeviceModel* device : devices) {
            const HttpReply reply = device->sync(m_fixture.client(), token);
            QVERIFY2(reply.status == 200, reply.body.constData());
        }
    }
}

void ServerSyncTest::devicesConverge()
{
    // The first device raises the counter and the next one reuses it, so the devices of a test
    // share a number that no earlier test had.
    DeviceModel a(QStringLiteral("conv-a-%1").arg(++m_devices));
    DeviceModel b(QStringLiteral("conv-b-%1").arg(m_devices));
    const QString token = account({&a, &b});

    const QString work = a.addCategory(QStringLiteral("Trabajo"));
    const QString mail = a.addEntry(QStringLiteral("mail"), work);
    const QString bank = a.addEntry(QStringLiteral("bank"));
    SYNC(a, token);
    SYNC(b, token); // a restored device: it starts from the default time
    QCOMPARE(b.liveEntries(), a.liveEntries());
    QCOMPARE(b.liveCategories(), a.liveCategories());
    QCOMPARE(b.entries()[mail].columns.value(QStringLiteral("category_id")).toString(), work);

    b.editEntry(mail, QStringLiteral("mail-b"));
    b.deleteEntry(bank);
    const QString home = b.addCategory(QStringLiteral("Casa"));
    b.addEntry(QStringLiteral("router"), home);
    a.renameCategory(work, QStringLiteral("Oficina"));
    a.addEntry(QStringLiteral("forum"));
    // b uploads first, a then takes b's changes and uploads its own, and the second turn of b
    // fetches those.
    syncAll(token, {&b, &a, &b});
    QCOMPARE(a.liveEntries(), b.liveEntries());
    QCOMPARE(a.liveCategories(), b.liveCategories());
    QCOMPARE(a.liveEntries().value(mail), QStringLiteral("mail-b"));
    QVERIFY(!a.liveEntries().contains(bank));
    QCOMPARE(b.liveCategories().value(work), QStringLiteral("Oficina"));
    // mail, router and forum remain; bank is deleted.
    QCOMPARE(a.liveEntries().size(), 3);
}

void ServerSyncTest::deletionsTravelAsTombstones()
{
    DeviceModel a(QStringLiteral("tomb-a-%1").arg(++m_devices));
    DeviceModel b(QStringLiteral("tomb-b-%1").arg(m_devices));
    DeviceModel c(QStringLiteral("tomb-c-%1").arg(m_devices));
    const QString token = account({&a, &b, &c});
    const QString entry = a.addEntry(QStringLiteral("old"));
    const QString category = a.addCategory(QStringLiteral("Viejo"));
    syncAll(token, {&a, &b});

    a.deleteEntry(entry);
    a.deleteCategory(category);
    syncAll(token, {&a, &b});
    // The row stays, soft-deleted, as the program keeps it.
    QCOMPARE(b.entries()[entry].columns.value(QStringLiteral("is_deleted")).toInt(), 1);
    QCOMPARE(b.categories()[category].columns.value(QStringLiteral("is_deleted")).toInt(), 1);
    QVERIFY(b.liveEntries().isEmpty());

    // A device that never had the rows hears of the deletion and stores nothing.
    const HttpReply reply = c.sync(m_fixture.client(), token);
    QCOMPARE(reply.status, 200);
    // The account has had one entry, so its tombstone is all that c can be sent.
    QCOMPARE(reply.json().value(QStringLiteral("password_changes")).toArray().size(), 1);
    // Compared with a JSON true, so the number 1 in the reply would fail.
    QVERIFY(reply.json()
                .value(QStringLiteral("password_changes"))
                .toArray()
                .at(0)
                .toObject()
                .value(QStringLiteral("is_deleted")) == QJsonValue(true));
    QVERIFY(c.entries().isEmpty());
}

void ServerSyncTest::laterEditWins_data()
{
    QTest::addColumn<bool>("laterSyncsFirst");
    QTest::newRow("the later edit reaches the server first") << true;
    QTest::newRow("the later edit reaches the server last") << false;
}

// The same conflict runs once per row with the sync order swapped; the result has to follow
// updated_at and not the order of arrival.
void ServerSyncTest::laterEditWins()
{
    QFETCH(bool, laterSyncsFirst);
    DeviceModel a(QStringLiteral("later-a-%1").arg(++m_devices));
    DeviceModel b(QStringLiteral("later-b-%1").arg(m_devices));
    const QString token = account({&a, &b});
    const QString entry = a.addEntry(QStringLiteral("v0"));
    syncAll(token, {&a, &b});

    a.editEntry(entry, QStringLiteral("earlier"));
    // Keeps the second stamp apart from the first; with equal stamps the test would exercise the
    // tie rule instead.
    QTest::qWait(5);
    b.editEntry(entry, QStringLiteral("later"));
    // With b first, the server must turn down a's older text when it arrives and answer with b's.
    // With a first, the older text is stored for a while, and a receives the newer one only on a
    // turn after b's.
    if (laterSyncsFirst)
        syncAll(token, {&b, &a});
    else
        syncAll(token, {&a, &b});
    QCOMPARE(a.liveEntries().value(entry), QStringLiteral("later"));
    QCOMPARE(b.liveEntries().value(entry), QStringLiteral("later"));
}

void ServerSyncTest::skewedClocksLoseNothing_data()
{
    // All offsets stay inside the five minutes the server accepts for a signing time; the widest
    // pairs put the two clocks 480 seconds apart.
    QTest::addColumn<int>("aOffsetSeconds");
    QTest::addColumn<int>("bOffsetSeconds");
    QTest::newRow("A ahead, B behind") << 240 << -240;
    QTest::newRow("A behind, B ahead") << -240 << 240;
    QTest::newRow("both behind") << -200 << -100;
    QTest::newRow("both ahead") << 100 << 200;
}

void ServerSyncTest::skewedClocksLoseNothing()
{
    QFETCH(int, aOffsetSeconds);
    QFETCH(int, bOffsetSeconds);
    DeviceModel a(QStringLiteral("skew-a-%1").arg(++m_devices), std::chrono::seconds(aOffsetSeconds));
    DeviceModel b(QStringLiteral("skew-b-%1").arg(m_devices), std::chrono::seconds(bOffsetSeconds));
    const QString token = account({&a, &b});

    QStringList shared;
    for (int i = 0; i < 3; ++i)
        shared << a.addEntry(QStringLiteral("shared%1").arg(i));
    QStringList ownA{a.addEntry(QStringLiteral("a-own"))};
    QStringList ownB{b.addEntry(QStringLiteral("b-own"))};
    syncAll(token, {&a, &b});

    // Each device changes records right after each of its runs, on its own clock: its own
    // records, new ones, and the shared ones the other device created or edited.
    for (int round = 0; round < 3; ++round) {
        b.editEntry(ownB[0], QStringLiteral("b-own-%1").arg(round));
        ownB << b.addEntry(QStringLiteral("b-new-%1").arg(round));
        b.editEntry(shared[round], QStringLiteral("b-shared-%1").arg(round));
        SYNC(b, token);
        a.editEntry(ownA[0], QStringLiteral("a-own-%1").arg(round));
        ownA << a.addEntry(QStringLiteral("a-new-%1").arg(round));
        // a edits index 1, 2, 0 in rounds 0, 1, 2 while b edits 0, 1, 2, so each shared record is
        // written by both devices, in different rounds.
        a.editEntry(shared[(round + 1) % 3], QStringLiteral("a-shared-%1").arg(round));
        SYNC(a, token);
        b.editEntry(ownB.last(), QStringLiteral("b-new-%1-edited").arg(round));
        // Done last in each round, so the final write to this record is a deletion.
        b.deleteEntry(ownB[0]);
        SYNC(b, token);
        SYNC(a, token);
    }
    syncAll(token, {&a, &b});

    // Every change was delivered: each record ends as its latest write by updated_at, on both.
    QMap<QString, DeviceModel::Write> latest;
    for (const DeviceModel* device : {&a, &b}) {
        for (const DeviceModel::Write& write : device->writes()) {
            // Replays the rule the server is held to: the greatest updated_at wins, whichever
            // device wrote it. As the stamps come from skewed clocks, the expected text may be the
            // one written earlier in real time. An equal stamp keeps the write met first.
            if (!latest.contains(write.uuid) || write.updatedUs > latest[write.uuid].updatedUs)
                latest[write.uuid] = write;
        }
    }
    QMap<QString, QString> expected;
    for (const DeviceModel::Write& write : std::as_const(latest)) {
        // A record whose latest write is a deletion must be absent from both vaults, so it gets no
        // expected entry.
        if (!write.deleted)
            expected.insert(write.uuid, write.site);
    }
    QCOMPARE(a.liveEntries(), expected);
    QCOMPARE(b.liveEntries(), expected);
    // A device's own records, edited on its own clock alone, carry its last edit everywhere.
    QCOMPARE(a.liveEntries().value(ownA[0]), QStringLiteral("a-own-2"));
    QCOMPARE(a.liveEntries().value(ownB.last()), QStringLiteral("b-new-2-edited"));
    QVERIFY(!a.liveEntries().contains(ownB[0]));
}

void ServerSyncTest::changesStampedBeforeTheDevicesTimeStillArrive()
{
    // The server answers by its own sequence, not by clocks: a record stamped long before
    // B's last synchronisation time still reaches B.
    DeviceModel b(QStringLiteral("seq-b-%1").arg(++m_devices));
    // Four minutes behind is within the five the server accepts, so this device can sign its
    // requests.
    DeviceModel late(QStringLiteral("seq-late-%1").arg(m_devices), -4min);
    const QString token = account({&b, &late});
    b.addEntry(QStringLiteral("b"));
    SYNC(b, token);
    SYNC(b, token);
    late.setClockOffset(-12min); // set back further than the margin for the write only
    const QString entry = late.addEntry(QStringLiteral("from the past"));
    // b's time lies about ten minutes back and the record twelve, which makes the record older
    // than the time b asks from. Comparing the texts works because ISO stamps of one layout sort
    // by time.
    QVERIFY(late.entries()[entry].columns.value(QStringLiteral("updated_at")).toString() < b.lastSync());
    // A request signed twelve minutes off would be outside the accepted window, so the clock
    // returns before the sync.
    late.setClockOffset(-4min);
    SYNC(late, token);
    SYNC(b, token);
    QCOMPARE(b.liveEntries().value(entry), QStringLiteral("from the past"));
}

void ServerSyncTest::newSyncTimestampRule()
{
    static const QRegularExpression sixDigits(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z$"));
    constexpr qint64 kMarginUs = 2 * 5 * 60'000'000LL; // twice the window the server accepts
    DeviceModel a(QStringLiteral("rule-a-%1").arg(++m_devices), 3min);
    DeviceModel b(QStringLiteral("rule-b-%1").arg(m_devices));
    const QString token = account({&a, &b});
    const auto micros = [](const QString& text) { return *parseIsoTimestampMicros(text); };

    // Everything sent: the time the device signed with, less the margin, in six fractional digits.
    const QString firstSigned = SignedClient::timestampNow(3min);
    // The signing time lies between a reading taken before the sync and one taken after, which
    // gives the two bounds below. For example, a device three minutes ahead that syncs at 12:00:00
    // signs with 12:03:00 and should get 11:53:00.
    SYNC(a, token);
    QVERIFY2(sixDigits.match(a.lastSync()).hasMatch(), qPrintable(a.lastSync()));
    QVERIFY(micros(a.lastSync()) >= micros(firstSigned) - kMarginUs);
    QVERIFY(micros(a.lastSync()) <= micros(SignedClient::timestampNow(3min)) - kMarginUs);

    // Its own record's time, however far ahead its clock is, less the margin.
    const QString entry = a.addEntry(QStringLiteral("x"));
    const QString stamped = a.entries()[entry].columns.value(QStringLiteral("updated_at")).toString();
    SYNC(a, token);
    QVERIFY(sixDigits.match(a.lastSync()).hasMatch());
    // An exact match is possible here, since the reply starts from the record's own stamp and not
    // from a signing time the test cannot see.
    QCOMPARE(micros(a.lastSync()), micros(stamped) - kMarginUs);

    // A change made with the clock set back by up to twice the window is still later than the time
    // given, and goes to the server.
    SYNC(a, token);
    // The clock goes from 3 minutes ahead to 6:59 behind, one second less than the ten-minute
    // margin. The time a holds is at most its signing time less ten minutes, about 7:00 behind, so
    // the new stamp still falls after it.
    a.setClockOffset(-7min + 1s);
    const QString edited = a.addEntry(QStringLiteral("y"));
    QVERIFY(a.entries()[edited].columns.value(QStringLiteral("updated_at")).toString() > a.lastSync());
    a.setClockOffset(-4min);
    SYNC(a, token);
    SYNC(b, token);
    QCOMPARE(b.liveEntries().value(edited), QStringLiteral("y"));

    // Never beyond the time the device signs the current request with, less the margin.
    SYNC(a, token);
    // Records stamped with the clock 3 minutes ahead were sent too, yet the signing time caps the
    // result: signed at 4 minutes behind, it is no later than 14 minutes behind real time.
    QVERIFY(micros(a.lastSync()) <= micros(SignedClient::timestampNow(-4min)) - kMarginUs);
}

// A change the server has already answered with must be answered again until the device asks from
// a newer state.
void ServerSyncTest::aLostReplyIsAnsweredAgain()
{
    DeviceModel a(QStringLiteral("lost-a-%1").arg(++m_devices));
    DeviceModel b(QStringLiteral("lost-b-%1").arg(m_devices));
    const QString token = account({&a, &b});
    syncAll(token, {&a, &b});
    const QString entry = a.addEntry(QStringLiteral("once"));
    SYNC(a, token);

    // B's merge fails: it keeps its old time, and the server answers the same changes again.
    const QByteArray payload = b.payload();
    // Posted by hand and not through sync, so the reply is not merged and b's state stays as it
    // was.
    const HttpReply lost =
        m_fixture.client().signedPost(QString::fromLatin1(ApiProtocol::kSyncPath), payload, token, b.deviceId());
    QCOMPARE(lost.json().value(QStringLiteral("password_changes")).toArray().size(), 1);
    SYNC(b, token);
    QCOMPARE(b.liveEntries().value(entry), QStringLiteral("once"));
}

void ServerSyncTest::oneRequestMayNameARecordMoreThanOnce()
{
    DeviceModel a(QStringLiteral("twice-a-%1").arg(++m_devices));
    DeviceModel b(QStringLiteral("twice-b-%1").arg(m_devices));
    const QString token = account({&a, &b});
    const auto entry = [](const QString& uuid, const QString& site, const QString& time) {
        return QJsonObject{{QStringLiteral("uuid"), uuid},        {QStringLiteral("site"), site},
                           {QStringLiteral("username"), u"u"_qs}, {QStringLiteral("password"), u"p"_qs},
                           {QStringLiteral("notes"), u""_qs},     {QStringLiteral("url"), u""_qs},
                           {QStringLiteral("is_deleted"), false}, {QStringLiteral("created_at"), time},
                           {QStringLiteral("updated_at"), time},  {QStringLiteral("category_uuid"), QJsonValue()}};
    };
    // Bypasses the model, so a's vault stays empty and its last sync time is the same for both
    // posts.
    const auto send = [&](const QJsonArray& entries) {
        const QJsonObject body{{QStringLiteral("last_sync_timestamp"), a.lastSync()},
                               {QStringLiteral("password_changes"), entries},
                               {QStringLiteral("category_changes"), QJsonArray()}};
        return m_fixture.client().signedPost(QString::fromLatin1(ApiProtocol::kSyncPath),
                                             QJsonDocument(body).toJson(QJsonDocument::Compact), token, a.deviceId());
    };
    const QString shared = QStringLiteral("00000000-0000-4000-8000-00000000aaaa");
    const QString early = QStringLiteral("2026-01-01T10:00:00.000Z");
    const QString late = QStringLiteral("2026-01-01T12:00:00.000Z");
    // Seventy others around it, so that it shares its statements with many; then a tie, which the
    // greater text wins whichever arrives first.
    QJsonArray first;
    // The latest version sits between the early and the middle one, so neither taking the first
    // nor taking the last occurrence gives the right result. The array holds 73 entries for 71
    // records.
    for (int i = 0; i < 70; ++i) {
        if (i == 3)
            first.append(entry(shared, QStringLiteral("early"), early));
        if (i == 40)
            first.append(entry(shared, QStringLiteral("late b"), late));
        if (i == 69)
            first.append(entry(shared, QStringLiteral("middle"), QStringLiteral("2026-01-01T11:00:00.000Z")));
        first.append(entry(QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0')),
                           QStringLiteral("site %1").arg(i), early));
    }
    QCOMPARE(send(first).status, 200);
    // These meet the stored "late b" at the same time stamp. "late c" must win over it and over
    // the "late a" on either side of it in the request.
    QCOMPARE(send({entry(shared, QStringLiteral("late a"), late), entry(shared, QStringLiteral("late c"), late),
                   entry(shared, QStringLiteral("late a"), late)})
                 .status,
             200);

    SYNC(b, token);
    QCOMPARE(b.liveEntries().size(), 71);
    QCOMPARE(b.liveEntries().value(shared), QStringLiteral("late c"));
}

// The server must send a device the records it uploaded itself; leaving out a device's own changes
// would give an emptied device nothing back.
void ServerSyncTest::aRestoredDeviceGetsItsOwnRecordsBack()
{
    DeviceModel a(QStringLiteral("restore-a-%1").arg(++m_devices));
    const QString token = account({&a});
    const QString category = a.addCategory(QStringLiteral("Mía"));
    const QString entry = a.addEntry(QStringLiteral("mine"), category);
    syncAll(token, {&a});
    const auto entries = a.liveEntries();

    a.wipe(); // same device identifier, empty vault, default time
    SYNC(a, token);
    QCOMPARE(a.liveEntries(), entries);
    QCOMPARE(a.entries()[entry].columns.value(QStringLiteral("category_id")).toString(), category);
}

void ServerSyncTest::aRolledBackDeviceGetsItsLaterRecordsBack()
{
    DeviceModel a(QStringLiteral("rollback-a-%1").arg(++m_devices));
    const QString token = account({&a});
    a.addEntry(QStringLiteral("before"));
    syncAll(token, {&a});
    const DeviceModel copy = a; // the vault and its preferences, as a backup holds them

    const QString category = a.addCategory(QStringLiteral("later"));
    const QString later = a.addEntry(QStringLiteral("after"), category);
    SYNC(a, token);
    const QString edited = a.addEntry(QStringLiteral("after, 2"));
    SYNC(a, token);
    SYNC(a, token);

    // The copy has a's device id with the older sync state, so the server has to answer from what
    // the request carries and not from what it last sent to that id.
    DeviceModel restored = copy;
    SYNC(restored, token);
    QCOMPARE(restored.liveEntries(), a.liveEntries());
    QCOMPARE(restored.entries()[later].columns.value(QStringLiteral("category_id")).toString(), category);
    QVERIFY(restored.liveEntries().contains(edited));
}

void ServerSyncTest::repliesComeInPagesTheDeviceAsksFor()
{
    DeviceModel sender(QStringLiteral("pages-s-%1").arg(++m_devices));
    DeviceModel b(QStringLiteral("pages-b-%1").arg(m_devices));
    const QString token = account({&sender, &b});
    // The category is renamed after its entries were written: its version comes after theirs.
    const QString category = sender.addCategory(QStringLiteral("old name"));
    QStringList entries;
    for (int i = 0; i < 25; ++i)
        entries << sender.addEntry(QStringLiteral("e%1").arg(i), category);
    SYNC(sender, token);
    // In plain order of change the category would arrive on the last page, while the entries of
    // the first already refer to it.
    sender.renameCategory(category, QStringLiteral("new name"));
    SYNC(sender, token);

    b.setPageSize(10);
    QList<int> sizes;
    // The bound ends the loop if has_more stays true; three pages are expected, as 25 entries at
    // 10 a page give 10, 10 and 5.
    for (int page = 0; page < 10; ++page) {
        const HttpReply reply = b.sync(m_fixture.client(), token);
        QCOMPARE(reply.status, 200);
        const QJsonObject json = reply.json();
        sizes << json.value(QStringLiteral("password_changes")).toArray().size();
        // Every entry finds its category on the device as it is merged.
        for (const QJsonValue& entry : json.value(QStringLiteral("password_changes")).toArray()) {
            const QString uuid = entry.toObject().value(QStringLiteral("uuid")).toString();
            QCOMPARE(b.entries()[uuid].columns.value(QStringLiteral("category_id")).toString(), category);
        }
        if (!json.value(QStringLiteral("has_more")).toBool())
            break;
    }
    QCOMPARE(sizes, (QList<int>{10, 10, 5}));
    QCOMPARE(b.liveEntries(), sender.liveEntries());
    QCOMPARE(b.liveCategories().value(category), QStringLiteral("new name"));
    // Done: the next reply is empty and says so.
    const HttpReply done = b.sync(m_fixture.client(), token);
    QCOMPARE(done.json().value(QStringLiteral("password_changes")).toArray().size(), 0);
    QCOMPARE(done.json().value(QStringLiteral("has_more")), QJsonValue(false));

    // A size that is not a positive whole number is refused.
    for (const QByteArray& bad : {QByteArray("0"), QByteArray("-1"), QByteArray("2.5"), QByteArray("\"10\"")}) {
        // Pasted into the text by hand, so that each value reaches the server in its own JSON
        // form, the last as a quoted string.
        const QByteArray body =
            R"({"last_sync_timestamp":"","password_changes":[],"category_changes":[],"page_size":)" + bad + "}";
        QCOMPARE(m_fixture.client()
                     .signedPost(QString::fromLatin1(ApiProtocol::kSyncPath), body, token, b.deviceId())
                     .status,
                 400);
    }
}

void ServerSyncTest::quietRoundsCarryNothing()
{
    DeviceModel a(QStringLiteral("quiet-a-%1").arg(++m_devices), 90s);
    DeviceModel b(QStringLiteral("quiet-b-%1").arg(m_devices), -90s);
    const QString token = account({&a, &b});
    for (int i = 0; i < 3; ++i) {
        a.addEntry(QStringLiteral("a%1").arg(i));
        b.addEntry(QStringLiteral("b%1").arg(i));
    }
    syncAll(token, {&a, &b});
    // Rounds without changes bring nothing back, whatever a device sends again.
    QTest::qWait(50);
    // Five minutes ahead less the ten-minute margin puts a device's time about five minutes back.
    // The records, stamped within about 90 seconds of now, are later than that and go out again in
    // each round, which the server has to take as no change.
    a.setClockOffset(5min);
    b.setClockOffset(5min);
    syncAll(token, {&a, &b}, 3);
    for (DeviceModel* device : {&a, &b}) {
        // Records within the margin before the device's time go again, and change nothing.
        const HttpReply reply = device->sync(m_fixture.client(), token);
        QVERIFY(reply.json().value(QStringLiteral("password_changes")).toArray().isEmpty());
        QVERIFY(reply.json().value(QStringLiteral("category_changes")).toArray().isEmpty());
    }
}

void ServerSyncTest::repliesHaveTheShapeTheMergeNeeds()
{
    DeviceModel b(QStringLiteral("shape-b-%1").arg(++m_devices));
    DeviceModel sender(QStringLiteral("shape-s-%1").arg(m_devices));
    const QString token = account({&b, &sender});
    // What a device sends: the category with its local id and 0/1, the entry with an extra key.
    const QByteArray body =
        R"({"last_sync_timestamp":"1970-01-01T00:00:00.000Z","password_changes":[{"id":7,"uuid":"e-shape","site":"s",)"
        R"("username":"u","password":"p","notes":null,"url":"","is_deleted":false,"created_at":"2024-05-01T08:30:00.250Z",)"
        R"("updated_at":"2024-05-01T08:30:00.250731Z","category_uuid":"c-shape","user_id":3}],"category_changes":[)"
        R"({"id":4,"uuid":"c-shape","name":"n","icon_name":"star","is_deleted":0,"created_at":"2024-05-01T08:30:00.250Z",)"
        R"("updated_at":"2024-05-01T08:30:00.250Z"},{"id":5,"uuid":"c-gone","name":"g","icon_name":null,"is_deleted":1,)"
        R"("created_at":"2024-05-01T08:30:00.250Z","updated_at":"2024-05-01T08:31:00.000Z"}]})";
    QCOMPARE(m_fixture.client()
                 .signedPost(QString::fromLatin1(ApiProtocol::kSyncPath), body, token, sender.deviceId())
                 .status,
             200);

    const HttpReply reply = b.sync(m_fixture.client(), token);
    QCOMPARE(reply.status, 200);
    // The closing bracket shows that this is the only entry. The local id and user_id are gone,
    // and updated_at keeps its six digits while created_at keeps its three.
    QVERIFY2(reply.body.contains(
                 R"("password_changes":[{"uuid":"e-shape","site":"s","username":"u","password":"p","notes":null,)"
                 R"("url":"","is_deleted":false,"created_at":"2024-05-01T08:30:00.250Z",)"
                 R"("updated_at":"2024-05-01T08:30:00.250731Z","category_uuid":"c-shape"}])"),
             reply.body.constData());
    // is_deleted went in as 0 and comes back as a JSON boolean.
    QVERIFY2(reply.body.contains(R"({"uuid":"c-shape","name":"n","icon_name":"star","is_deleted":false,)"
                                 R"("created_at":"2024-05-01T08:30:00.250Z","updated_at":"2024-05-01T08:30:00.250Z"})"),
             reply.body.constData());
    QVERIFY(reply.body.contains(R"({"uuid":"c-gone","name":"g","icon_name":null,"is_deleted":true,)"));
    QVERIFY(reply.body.startsWith(R"({"new_sync_timestamp":")"));
    // The merge took it: the category arrived with the entry that names it.
    QCOMPARE(b.entries()[QStringLiteral("e-shape")].columns.value(QStringLiteral("category_id")).toString(),
             QStringLiteral("c-shape"));
    QVERIFY(!b.categories().contains(QStringLiteral("c-gone")));
}

void ServerSyncTest::aServerRestoredFromABackupGetsTheLatestChangesBack()
{
    DeviceModel a(QStringLiteral("backup-a-%1").arg(++m_devices));
    DeviceModel b(QStringLiteral("backup-b-%1").arg(m_devices));
    const QString token = account({&a, &b});
    const QString old = a.addEntry(QStringLiteral("old"));
    syncAll(token, {&a, &b});
    const QString restoredDatabase = m_fixture.backupAndRestore(QStringLiteral("sync-backup-%1").arg(m_devices));
    QVERIFY(!restoredDatabase.isEmpty());

    // Changes the backup misses: the server had them, the devices hold marks it will not know.
    a.editEntry(old, QStringLiteral("old, edited"));
    const QString added = a.addEntry(QStringLiteral("added after the backup"));
    syncAll(token, {&a, &b});

    ServerProcess restored;
    QVERIFY(restored.start(restoredDatabase, &m_fixture.certificate()));
    // The restored server runs as a second process with its own address and the same certificate,
    // so it needs its own client; the fixture's client goes on reaching the first server.
    SignedClient client(restored.url(), m_fixture.certificate().certificate());
    DeviceModel c(QStringLiteral("backup-c-%1").arg(m_devices));
    // Each device gets two turns, so that what b hands back in its first can reach a in a's
    // second.
    for (DeviceModel* device : {&a, &b, &a, &b}) {
        const HttpReply reply = device->sync(client, token);
        QVERIFY2(reply.status == 200, reply.body.constData());
    }
    // A device that joins the restored server gets everything the devices held.
    QCOMPARE(
        client
            .signedPost(kRegisterPath,
                        QJsonDocument(
                            QJsonObject{{QStringLiteral("device_id"), c.deviceId()},
                                        {QStringLiteral("master_key_salt"), QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==")},
                                        {QStringLiteral("verification_hash"),
                                         QStringLiteral("eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg=")}})
                            .toJson(QJsonDocument::Compact),
                        token, c.deviceId())
            .status,
        200);
    QCOMPARE(c.sync(client, token).status, 200);
    QCOMPARE(c.liveEntries().value(old), QStringLiteral("old, edited"));
    QCOMPARE(c.liveEntries().value(added), QStringLiteral("added after the backup"));
    QCOMPARE(c.liveEntries(), a.liveEntries());
}
