/*
 * Checks the server's rules by calling them directly, with no server running and no database
 * opened. Apart from the token test, which issues a fresh token, each check is driven by a table:
 * a slot ending in _data fills the rows, and the slot of the same name fetches one row per run,
 * passes it to the rule and compares the outcome. The class has no fields, so no result carries
 * over from one row or test to the next. Refusals are tested as thrown exceptions and the other
 * rules by what they return. The token test also needs an openssl command that can be started by
 * name.
 */
#include "api_token.h"
#include "change_record_codec.h"
#include "database_location.h"
#include "protocol/errors.h"
#include "protocol/random_source.h"
#include "protocol/timestamps.h"
#include "request_framing.h"
#include "request_refused.h"
#include "server_config.h"
#include "sync_time_rule.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <optional>

// The server's pure rules, in process: the synchronisation time, the rewriting of change
// records, the token form, the database location and the settings of `serve`.
class ServerRulesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test finds these slots by name and pairs a test with the slot that adds _data to it. Both
    // halves must be renamed together, or the test runs without its rows and its fetches fail. A
    // column is likewise found by its name and type, so each QFETCH has to match the addColumn
    // call that declared it.
    void syncTimeIsWrittenWithSixDigits_data();
    void syncTimeIsWrittenWithSixDigits();
    void syncTimeRule_data();
    void syncTimeRule();
    void sixDigitTextOrderNeverHidesALaterChange_data();
    void sixDigitTextOrderNeverHidesALaterChange();
    void changeRecordsAreRewrittenForTheMerge_data();
    void changeRecordsAreRewrittenForTheMerge();
    void changeRecordsADeviceCouldNotStoreAreRefused_data();
    void changeRecordsADeviceCouldNotStoreAreRefused();
    void entriesGoToTheFirstProtocolWithoutTotp_data();
    void entriesGoToTheFirstProtocolWithoutTotp();
    void tokensAreKeptAsTheirSha256();
    void bodyLengthMustBeBeyondDoubt_data();
    void bodyLengthMustBeBeyondDoubt();
    void databaseLocations_data();
    void databaseLocations();
    void requestLinesAreSwitchedOffByOptionOrVariable_data();
    void requestLinesAreSwitchedOffByOptionOrVariable();
};

namespace {

// Turns a time literal into microseconds since the epoch. The result is dereferenced unchecked, so
// the text must be a time the parser accepts.
qint64 at(const char* text)
{
    return *parseIsoTimestampMicros(QString::fromLatin1(text));
}

} // namespace

void ServerRulesTest::syncTimeIsWrittenWithSixDigits_data()
{
    QTest::addColumn<qint64>("micros");
    QTest::addColumn<QString>("text");
    QTest::newRow("epoch") << qint64(0) << QStringLiteral("1970-01-01T00:00:00.000000Z");
    QTest::newRow("whole milliseconds") << at("2024-05-01T08:30:00.250Z")
                                        << QStringLiteral("2024-05-01T08:30:00.250000Z");
    QTest::newRow("microseconds") << at("2024-05-01T08:30:00.250731Z") << QStringLiteral("2024-05-01T08:30:00.250731Z");
    // One microsecond before the epoch has to borrow from the second: -1 becomes second 59 with
    // fraction 999999. Division that rounds towards zero would leave second 0 and a negative
    // fraction.
    QTest::newRow("before the epoch") << qint64(-1) << QStringLiteral("1969-12-31T23:59:59.999999Z");
}

// Checks both directions, so that a formatted time reads back as exactly the same count of
// microseconds and nothing is lost between server and device.
void ServerRulesTest::syncTimeIsWrittenWithSixDigits()
{
    QFETCH(qint64, micros);
    QFETCH(QString, text);
    QCOMPARE(SyncTimeRule::format(micros), text);
    QCOMPARE(parseIsoTimestampMicros(text), std::optional<qint64>(micros));
}

// The expected values follow one pattern. A device that sent everything starts from its request
// time; otherwise the later of markClock and latestOwn counts, capped at the request time. The
// margin is then taken off. A result of 0 asks for everything once more, which is why a computed
// time is kept at 1 or above.
void ServerRulesTest::syncTimeRule_data()
{
    using Micros = std::optional<qint64>;
    QTest::addColumn<Micros>("since");
    QTest::addColumn<bool>("sentEverything");
    QTest::addColumn<Micros>("markClock");
    QTest::addColumn<Micros>("latestOwn");
    QTest::addColumn<qint64>("request");
    QTest::addColumn<qint64>("margin");
    QTest::addColumn<qint64>("expected");
    const qint64 t = at("2024-05-01T08:30:00.000Z");
    const qint64 minute = 60'000'000;
    const qint64 m = 10 * minute;
    QTest::newRow("first run: its request time, less the margin")
        << Micros(0) << true << Micros() << Micros() << t << m << t - m;
    // The device's own record is stamped a minute after the request, yet the result stays at t -
    // m: a stamp from the future must not push the mark forward, or changes made in between would
    // be skipped.
    QTest::newRow("first run, own records stamped ahead")
        << Micros(0) << true << Micros() << Micros(t + minute) << t << m << t - m;
    QTest::newRow("empty since, own records") << Micros() << true << Micros() << Micros(t - minute) << t << m << t - m;
    QTest::newRow("known since, previous request time")
        << Micros(t - 3 * minute) << false << Micros(t - 2 * minute) << Micros() << t << m << t - 2 * minute - m;
    // The own record at 08:29 is later than the previous request at 08:28, so it wins: 08:29 less
    // ten minutes gives 08:19.
    QTest::newRow("known since, own record after the previous request")
        << Micros(t - 3 * minute) << false << Micros(t - 2 * minute) << Micros(t - minute) << t << m << t - minute - m;
    // The latest own record is at 08:32 but the request came at 08:30, so the cap applies and the
    // result is 08:20.
    QTest::newRow("known since, never beyond the device's clock")
        << Micros(t + minute) << false << Micros(t - minute) << Micros(t + 2 * minute) << t << m << t - m;
    QTest::newRow("without a margin") << Micros(t - 3 * minute) << false << Micros(t - 2 * minute) << Micros() << t
                                      << qint64(0) << t - 2 * minute;
    // The request is at 60,000,000 and the margin is 600,000,000, which gives -540,000,000. The
    // result is raised to 1 rather than 0, because 0 would read as a request for everything.
    QTest::newRow("never the epoch once known")
        << Micros(0) << true << Micros() << Micros() << minute << m << qint64(1);
    // With no markClock and not everything sent, nothing tells what the device has already
    // received. The own record alone is no proof of that, so the result is 0 and not a time
    // derived from it.
    QTest::newRow("unknown since: everything once more")
        << Micros(t - minute) << false << Micros() << Micros(t - minute / 2) << t << m << qint64(0);
    QTest::newRow("since not a time: everything once more")
        << Micros() << false << Micros() << Micros(t - minute) << t << m << qint64(0);
}

void ServerRulesTest::syncTimeRule()
{
    using Micros = std::optional<qint64>;
    QFETCH(Micros, since);
    QFETCH(bool, sentEverything);
    QFETCH(Micros, markClock);
    QFETCH(Micros, latestOwn);
    QFETCH(qint64, request);
    QFETCH(qint64, margin);
    QFETCH(qint64, expected);
    // The values are passed by position. Three of them share one optional type and two are plain
    // qint64, so a swapped pair would still compile and only show up as wrong results.
    QCOMPARE(SyncTimeRule::next({since, sentEverything, markClock, latestOwn, request, margin}), expected);
}

// The comparison is between texts, and the letter Z sorts after every digit. A three-digit time
// therefore sorts after the six-digit form of the same instant: at the fourth fraction place,
// ".250Z" has Z where ".250000Z" has 0. Such a record is sent once more, which costs a repeat but
// loses nothing.
void ServerRulesTest::sixDigitTextOrderNeverHidesALaterChange_data()
{
    QTest::addColumn<QString>("stored"); // a device's updated_at, as the program writes it
    QTest::addColumn<qint64>("mark");    // the synchronisation time the server gives
    QTest::addColumn<bool>("sent");      // stored > SyncTimeRule::format(mark), compared as text
    QTest::newRow("same instant, three digits")
        << QStringLiteral("2024-05-01T08:30:00.250Z") << at("2024-05-01T08:30:00.250Z") << true;
    QTest::newRow("a microsecond later") << QStringLiteral("2024-05-01T08:30:00.250001Z")
                                         << at("2024-05-01T08:30:00.250Z") << true;
    // The mark lies 999 microseconds into the previous millisecond. The texts already differ at
    // the third fraction digit, 1 against 0, so the shorter form does no harm here.
    QTest::newRow("later millisecond, three digits")
        << QStringLiteral("2024-05-01T08:30:00.251Z") << at("2024-05-01T08:30:00.250999Z") << true;
    QTest::newRow("earlier, three digits")
        << QStringLiteral("2024-05-01T08:30:00.249Z") << at("2024-05-01T08:30:00.250Z") << false;
    // With six digits on both sides the texts are equal, and the strict comparison leaves the
    // record out.
    QTest::newRow("same instant, six digits")
        << QStringLiteral("2024-05-01T08:30:00.250731Z") << at("2024-05-01T08:30:00.250731Z") << false;
}

void ServerRulesTest::sixDigitTextOrderNeverHidesALaterChange()
{
    QFETCH(QString, stored);
    QFETCH(qint64, mark);
    QFETCH(bool, sent);
    QCOMPARE(stored > SyncTimeRule::format(mark), sent);
    // Whatever the text says, a change later than the mark is always sent.
    if (*parseIsoTimestampMicros(stored) > mark)
        QVERIFY(sent);
}

// The kept payload is compared byte for byte, so the key order, the escapes and the keys added or
// dropped all count. Only updated_at has to be a real time: several rows have "c" or "a" as
// created_at, and it is kept as it stands.
void ServerRulesTest::changeRecordsAreRewrittenForTheMerge_data()
{
    QTest::addColumn<bool>("category");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<bool>("holdsSecret");
    // The keys come out in a fixed order whatever order they arrived in, and id and user_id are
    // dropped.
    QTest::newRow("entry in another key order, with keys no table has")
        << false
        << QByteArray(
               R"({"category_uuid":null,"id":3,"user_id":9,"updated_at":"2024-05-01T08:30:00.250Z","is_deleted":true,)"
               R"("created_at":"2024-05-01T08:30:00.250Z","url":"U","notes":null,"password":"P","username":"N","site":"S","uuid":"e"})")
        << QByteArray(
               R"({"uuid":"e","site":"S","username":"N","password":"P","notes":null,"url":"U","is_deleted":true,)"
               R"("created_at":"2024-05-01T08:30:00.250Z","updated_at":"2024-05-01T08:30:00.250Z","category_uuid":null})")
        << false;
    QTest::newRow("entry with a one-time code secret, sent first")
        << false
        << QByteArray(R"({"totp":"T\"\u00f1","uuid":"e","site":"S","username":"N","password":"P","notes":"","url":"",)"
                      R"("is_deleted":false,"created_at":"c","updated_at":"2024-05-01T08:30:00Z","category_uuid":"k"})")
        << QByteArray(R"({"uuid":"e","site":"S","username":"N","password":"P","notes":"","url":"","totp":"T\"ñ",)"
                      R"("is_deleted":false,"created_at":"c","updated_at":"2024-05-01T08:30:00Z","category_uuid":"k"})")
        << true;
    // A totp key that was sent stays in the payload even when null, but does not count as a
    // secret. The absent category_uuid is written as null.
    QTest::newRow("entry with a null secret")
        << false
        << QByteArray(R"({"uuid":"e","site":"S","username":"N","password":"P","notes":"","url":"","totp":null,)"
                      R"("is_deleted":false,"created_at":"c","updated_at":"2024-05-01T08:30:00Z"})")
        << QByteArray(
               R"({"uuid":"e","site":"S","username":"N","password":"P","notes":"","url":"","totp":null,)"
               R"("is_deleted":false,"created_at":"c","updated_at":"2024-05-01T08:30:00Z","category_uuid":null})")
        << false;
    // An empty text is kept distinct from null in the payload, and it does not count as a secret
    // either.
    QTest::newRow("entry with an empty secret")
        << false
        << QByteArray(R"({"uuid":"e","site":"S","username":"N","password":"P","notes":"","url":"","totp":"",)"
                      R"("is_deleted":false,"created_at":"c","updated_at":"2024-05-01T08:30:00Z"})")
        << QByteArray(
               R"({"uuid":"e","site":"S","username":"N","password":"P","notes":"","url":"","totp":"",)"
               R"("is_deleted":false,"created_at":"c","updated_at":"2024-05-01T08:30:00Z","category_uuid":null})")
        << false;
    // A device that does not know the field leaves it out: the secret kept elsewhere stays.
    QTest::newRow("entry without notes, url, secret and category")
        << false
        << QByteArray(R"({"uuid":"e","site":"S","username":"N","password":"P","is_deleted":false,)"
                      R"("created_at":"c","updated_at":"2024-05-01T08:30:00Z"})")
        << QByteArray(
               R"({"uuid":"e","site":"S","username":"N","password":"P","notes":null,"url":null,"is_deleted":false,)"
               R"("created_at":"c","updated_at":"2024-05-01T08:30:00Z","category_uuid":null})")
        << false;
    // Categories arrive with is_deleted as the number 1 or 0 and are kept with true or false, the
    // same form that entries use.
    QTest::newRow("category as a device sends it")
        << true
        << QByteArray(
               R"({"id":4,"uuid":"c","name":"X","icon_name":null,"is_deleted":1,"created_at":"a","updated_at":"2024-05-01T08:30:00.250Z"})")
        << QByteArray(
               R"({"uuid":"c","name":"X","icon_name":null,"is_deleted":true,"created_at":"a","updated_at":"2024-05-01T08:30:00.250Z"})")
        << false;
    QTest::newRow("live category")
        << true
        << QByteArray(
               R"({"id":4,"uuid":"c","name":"X","icon_name":"i","is_deleted":0,"created_at":"a","updated_at":"2024-05-01T08:30:00.250Z"})")
        << QByteArray(
               R"({"uuid":"c","name":"X","icon_name":"i","is_deleted":false,"created_at":"a","updated_at":"2024-05-01T08:30:00.250Z"})")
        << false;
}

void ServerRulesTest::changeRecordsAreRewrittenForTheMerge()
{
    QFETCH(bool, category);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, kept);
    QFETCH(bool, holdsSecret);
    const QJsonValue value = QJsonDocument::fromJson(sent).object();
    // The second argument is the record's position in the list the device sent; a refusal names it
    // in its message.
    const ChangeRecord record =
        category ? ChangeRecordCodec::readCategory(value, 0) : ChangeRecordCodec::readEntry(value, 0);
    QCOMPARE(record.payload, kept);
    QCOMPARE(record.holdsSecret, holdsSecret);
    QCOMPARE(record.kind, category ? ChangeRecord::Kind::Category : ChangeRecord::Kind::Entry);
    // The expected time is read from the kept payload, which ties the number used for comparing to
    // the text that is stored.
    QCOMPARE(record.updatedUs, *parseIsoTimestampMicros(QJsonDocument::fromJson(kept)["updated_at"].toString()));
}

void ServerRulesTest::changeRecordsADeviceCouldNotStoreAreRefused_data()
{
    QTest::addColumn<bool>("category");
    QTest::addColumn<QByteArray>("sent");
    // A complete entry that the rows below alter in one place each, so a refusal can be traced to
    // that place.
    const QByteArray entry =
        R"({"uuid":"e","site":"S","username":"N","password":"P","notes":"","url":"","is_deleted":false,)"
        R"("created_at":"c","updated_at":"2024-05-01T08:30:00Z","category_uuid":null})";
    // Replaces within a copy, since replace changes the array it is called on. If the searched
    // text is not found, the entry stays valid and the test ends with "accepted", so edits to the
    // entry above must keep these fragments in step.
    const auto without = [&](const char* from, const char* to) { return QByteArray(entry).replace(from, to); };
    QTest::newRow("not an object") << false << QByteArray("[1]");
    QTest::newRow("uuid empty") << false << without(R"("uuid":"e")", R"("uuid":"")");
    QTest::newRow("uuid a number") << false << without(R"("uuid":"e")", R"("uuid":5)");
    QTest::newRow("site null") << false << without(R"("site":"S")", R"("site":null)");
    QTest::newRow("username missing") << false << without(R"("username":"N",)", "");
    QTest::newRow("notes a number") << false << without(R"("notes":"")", R"("notes":1)");
    QTest::newRow("created_at missing") << false << without(R"("created_at":"c",)", "");
    QTest::newRow("updated_at not a time") << false << without(R"("2024-05-01T08:30:00Z")", R"("soon")");
    QTest::newRow("is_deleted a text") << false << without(R"("is_deleted":false)", R"("is_deleted":"true")");
    QTest::newRow("category_uuid an object") << false << without(R"("category_uuid":null)", R"("category_uuid":{})");
    // The totp key is slipped in after url. Null and text are the accepted forms, so a number, a
    // boolean and a list each have to be refused.
    QTest::newRow("totp a number") << false << without(R"("url":"")", R"("url":"","totp":7)");
    QTest::newRow("totp a boolean") << false << without(R"("url":"")", R"("url":"","totp":false)");
    QTest::newRow("totp a list") << false << without(R"("url":"")", R"("url":"","totp":["T"])");
    QTest::newRow("category name missing")
        << true
        << QByteArray(R"({"id":1,"uuid":"c","is_deleted":0,"created_at":"a","updated_at":"2024-05-01T08:30:00Z"})");
    QTest::newRow("category deleted as 2")
        << true
        << QByteArray(
               R"({"id":1,"uuid":"c","name":"n","is_deleted":2,"created_at":"a","updated_at":"2024-05-01T08:30:00Z"})");
}

void ServerRulesTest::changeRecordsADeviceCouldNotStoreAreRefused()
{
    QFETCH(bool, category);
    QFETCH(QByteArray, sent);
    const QJsonDocument document = QJsonDocument::fromJson(sent);
    // Calling object() on a document that holds a list would give an empty object, and the row
    // would then test missing keys. Passing the array on keeps the "not an object" case real.
    const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    try {
        category ? ChangeRecordCodec::readCategory(value, 2) : ChangeRecordCodec::readEntry(value, 2);
        // Reached only when the codec did not throw. An exception of another type is not caught
        // here and fails the test too.
        QFAIL("accepted");
    } catch (const RequestRefused& refusal) {
        QCOMPARE(refusal.result().status, 400);
        const QByteArray refusedForm = "{\"error\":{\"code\":1001,\"message\":\"";
        QVERIFY(refusal.result().body.startsWith(refusedForm));
        // The message must name the list and the position, so that a device sending many changes
        // can tell which one was refused.
        QVERIFY(refusal.result().body.contains(category ? "category_changes[2]" : "password_changes[2]"));
    }
}

void ServerRulesTest::entriesGoToTheFirstProtocolWithoutTotp_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("received");
    // The site value contains an escaped look-alike of the totp key, so cutting at the first "totp
    // would damage the site. The username adds a non-ASCII letter and an escaped control
    // character, both of which must come through unchanged. %1 marks where each row puts its totp
    // key.
    const QByteArray entry =
        R"({"uuid":"e","site":"S\"totp\":","username":"ñ\u001f","password":"P","notes":null,"url":"",%1)"
        R"("is_deleted":false,"created_at":"c","updated_at":"2024-05-01T08:30:00Z","category_uuid":"k"})";
    // Each fragment brings its own trailing comma, so putting in an empty text leaves valid JSON
    // with the key gone.
    const auto with = [&](const char* totp) { return QByteArray(entry).replace("%1", totp); };
    QTest::newRow("null secret") << with(R"("totp":null,)") << with("");
    QTest::newRow("empty secret") << with(R"("totp":"",)") << with("");
    QTest::newRow("no secret key") << with("") << with("");
}

void ServerRulesTest::entriesGoToTheFirstProtocolWithoutTotp()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, received);
    // Kept as the codec keeps it, then given to a device of the first protocol: every other byte as kept.
    const ChangeRecord record = ChangeRecordCodec::readEntry(QJsonDocument::fromJson(sent).object(), 0);
    // Makes sure the row is already in the codec's own form. Any difference in the next comparison
    // then comes from withoutTotp alone.
    QCOMPARE(record.payload, sent);
    QCOMPARE(ChangeRecordCodec::withoutTotp(record.payload), received);
}

void ServerRulesTest::tokensAreKeptAsTheirSha256()
{
    const ApiToken::Issued token = ApiToken::issue(systemRandom());
    // The selector can be read back from the token's text alone.
    QCOMPARE(ApiToken::selectorOf(token.text), std::optional<QString>(token.selector));
    QVERIFY(!token.text.contains(token.hashHex));
    QVERIFY(ApiToken::matches(token.text, token.hashHex));
    // A single trailing space must break the match, so the text is not trimmed before it is
    // compared.
    QVERIFY(!ApiToken::matches(token.text + QLatin1Char(' '), token.hashHex));
    QString otherHash = token.hashHex;
    // Swaps the first digit for another valid hex digit: 0 becomes 1 and anything else becomes 0,
    // so the hash differs whatever token was issued.
    otherHash[0] = otherHash[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    QVERIFY(!ApiToken::matches(token.text, otherHash));
    QVERIFY(!ApiToken::selectorOf(token.text + QLatin1Char('x')));
    QVERIFY(!ApiToken::selectorOf(QStringLiteral("hello")));

    // The stored hash is plain SHA-256, as the openssl command computes it.
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r")});
    // The text goes in without a line break, because one extra byte would give another digest.
    openssl.write(token.text.toUtf8());
    // openssl reads until its input ends. Without this it would keep waiting and the ten seconds
    // below would run out.
    openssl.closeWriteChannel();
    QVERIFY(openssl.waitForFinished(10000));
    // With -r the digest comes first on the line, followed by the input's name. SHA-256 has 256
    // bits, which makes 64 hex digits, so the first 64 characters are the whole digest.
    QCOMPARE(QString::fromLatin1(openssl.readAllStandardOutput().left(64)), token.hashHex);
}

// Accepted are no length at all, one Content-Length made of digits, or one Transfer-Encoding that
// says chunked. Anything else could be read in two ways, and two readers of the same connection
// might then disagree about where the body ends.
void ServerRulesTest::bodyLengthMustBeBeyondDoubt_data()
{
    using Headers = QList<std::pair<QByteArray, QByteArray>>;
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<bool>("ambiguous");
    const std::pair<QByteArray, QByteArray> host{"Host", "127.0.0.1"};
    QTest::newRow("no body") << Headers{host} << false;
    QTest::newRow("one length") << Headers{host, {"Content-Length", "7"}} << false;
    QTest::newRow("chunked, any case") << Headers{{"transfer-encoding", "Chunked"}} << false;
    // The two names differ in case and have another header between them, so the count must ignore
    // case and look through the whole list.
    QTest::newRow("two lengths") << Headers{{"Content-Length", "7"}, host, {"content-length", "0"}} << true;
    // Repeating the same value is still refused: the number of headers decides, not whether they
    // agree.
    QTest::newRow("two equal lengths") << Headers{{"Content-Length", "7"}, {"Content-Length", "7"}} << true;
    QTest::newRow("a list of lengths") << Headers{{"Content-Length", "7, 7"}} << true;
    QTest::newRow("a signed length") << Headers{{"Content-Length", "+7"}} << true;
    QTest::newRow("chunked and a length") << Headers{{"Transfer-Encoding", "chunked"}, {"Content-Length", "7"}} << true;
    QTest::newRow("chunked twice") << Headers{{"Transfer-Encoding", "chunked"}, {"TRANSFER-ENCODING", "chunked"}}
                                   << true;
    QTest::newRow("a list of codings") << Headers{{"Transfer-Encoding", "gzip, chunked"}} << true;
    QTest::newRow("another coding") << Headers{{"Transfer-Encoding", "identity"}} << true;
}

void ServerRulesTest::bodyLengthMustBeBeyondDoubt()
{
    using Headers = QList<std::pair<QByteArray, QByteArray>>;
    QFETCH(Headers, headers);
    QFETCH(bool, ambiguous);
    // An empty result means that no doubt was found; otherwise it is the text of the objection,
    // whose wording is not checked.
    QCOMPARE(!RequestFraming::ambiguity(headers).isEmpty(), ambiguous);
}

void ServerRulesTest::databaseLocations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("options");
    // Only the text and the driver matter in this row, because the test returns before it reads
    // the other columns.
    QTest::newRow("sqlite file") << QStringLiteral("/srv/vault.db") << false << QString() << -1 << QString()
                                 << QString() << QString();
    QTest::newRow("postgres over tcp") << QStringLiteral("postgresql://vz:pw@db.example:5433/vault") << true
                                       << QStringLiteral("db.example") << 5433 << QStringLiteral("vault")
                                       << QStringLiteral("vz") << QString();
    // Nothing stands between @ and the slash, so the host comes from the query, where it is a
    // socket folder. It is then taken out of the options, leaving just sslmode=disable, and the
    // port that was not given reads as -1.
    QTest::newRow("postgres on a socket folder with options")
        << QStringLiteral("postgres://vz@/vault?host=/run/postgresql&sslmode=disable") << true
        << QStringLiteral("/run/postgresql") << -1 << QStringLiteral("vault") << QStringLiteral("vz")
        << QStringLiteral("sslmode=disable");
}

void ServerRulesTest::databaseLocations()
{
    QFETCH(QString, text);
    QFETCH(bool, postgres);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, name);
    QFETCH(QString, user);
    QFETCH(QString, options);
    const DatabaseLocation location = DatabaseLocation::parse(text);
    QCOMPARE(location.driver() == DatabaseLocation::Driver::Postgres, postgres);
    if (!postgres) {
        QCOMPARE(location.sqlitePath(), text);
        return;
    }
    QCOMPARE(location.host(), host);
    QCOMPARE(location.port(), port);
    QCOMPARE(location.databaseName(), name);
    QCOMPARE(location.userName(), user);
    QCOMPARE(location.connectOptions(), options);
    // The first PostgreSQL row has pw as its password, and the description must not reveal it.
    QVERIFY(!location.describe().contains(QStringLiteral("pw")));
}

// A null variable stands for one that is not set at all.
void ServerRulesTest::requestLinesAreSwitchedOffByOptionOrVariable_data()
{
    QTest::addColumn<bool>("option");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<int>("expected"); // 1 lines, 0 none, -1 refused
    QTest::newRow("neither") << false << QString() << 1;
    QTest::newRow("option") << true << QString() << 0;
    QTest::newRow("variable 1") << false << QStringLiteral("1") << 0;
    QTest::newRow("variable 0") << false << QStringLiteral("0") << 1;
    QTest::newRow("option beats variable 0") << true << QStringLiteral("0") << 0;
    QTest::newRow("variable yes is a mistake") << false << QStringLiteral("yes") << -1;
}

void ServerRulesTest::requestLinesAreSwitchedOffByOptionOrVariable()
{
    QFETCH(bool, option);
    QFETCH(QString, variable);
    QFETCH(int, expected);
    QCommandLineParser parser;
    // Both groups of options have to be registered before parsing, since an option the parser does
    // not know makes parse return false.
    ServerConfig::addDatabaseOption(parser);
    ServerConfig::addServeOptions(parser);
    QStringList arguments{QStringLiteral("vazuzizadaz-server"), QStringLiteral("serve")};
    if (option)
        arguments << QStringLiteral("--quiet");
    QVERIFY(parser.parse(arguments));
    // Starts empty instead of copying the process environment, so variables set on the machine
    // cannot change the outcome.
    QProcessEnvironment environment;
    if (!variable.isNull())
        environment.insert(QStringLiteral("VZ_SERVER_QUIET"), variable);
    try {
        const ServerConfig config = ServerConfig::forServe(parser, environment);
        // A setting that was accepted converts to 0 or 1 and can never equal -1, so the "yes" row
        // passes only through the exception below. An AppError in any other row fails there in the
        // same way.
        QCOMPARE(int(config.logRequests), expected);
    } catch (const AppError&) {
        QCOMPARE(expected, -1);
    }
}

// Supplies a main function with a core application and no GUI, so the tests run without a display.
// The .moc include after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(ServerRulesTest)
#include "server_rules_test.moc"
