// The program's own cloud code (connection, restore, synchronisation, merge and wipe) against the
// real server process, with devices that each have their own vault, preferences and clock. The
// backend (SQLite or PostgreSQL) is chosen when the executable is built.

#include "computer.h"
#include "server_fixture.h"

#include "crypto/crypto_service.h"
#include "device/data_wipe_service.h"
#include "platform/pref_keys.h"
#include "protocol/errors.h"
#include "store/database_helper.h"
#include "store/entry_decryption_service.h"
#include "sync/key_change_service.h"
#include "sync/sync_service.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString kPassword = QStringLiteral("contraseña maestra");

} // namespace

class ServerEndToEndTest : public QObject
{
    Q_OBJECT

public:
    explicit ServerEndToEndTest(ServerFixture::Backend backend)
        : m_server(backend)
    {
    }

private Q_SLOTS:
    void initTestCase();
    void devicesShareTheVaultThroughTheServer();
    void concurrentEditsResolveToTheLaterOne();
    void skewedClocksLoseNothing_data();
    void skewedClocksLoseNothing();
    void clockSetBackLosesNothing_data();
    void clockSetBackLosesNothing();
    void editsOfTheSameInstantConverge();
    void aRolledBackDeviceGetsBackWhatItLost();
    void largeVaultsSyncInPages();
    void revokingADeviceWipesItAtItsNextSync();
    void aNewMasterPasswordReachesEveryDevice();
    void twoDevicesChangingAtOnceLoseNothing();
    void oneTimeCodeSecretsTravelWithTheirEntries();

private:
    // A computer that made the vault and connects it with the token.
    std::unique_ptr<Computer> creator(const QString& token, std::chrono::milliseconds clockOffset = {});
    // A computer that restores the vault from the cloud.
    std::unique_ptr<Computer> restorer(const QString& token, std::chrono::milliseconds clockOffset = {});
    void sync(Computer& computer, const QString& token);
    QString secretOf(Computer& computer, const QString& site);
    // Live entries as site → category name, and live category names, decrypted.
    QMap<QString, QString> entries(Computer& computer);
    QStringList categories(Computer& computer);
    qint64 entryId(Computer& computer, const QString& site);
    qint64 categoryId(Computer& computer, const QString& name);
    QVariantMap entry(const QString& site, qint64 category = 0);
    // Changes the computer's master password as the settings page does; it keeps the new key.
    void changePassword(Computer& computer, const QString& token, const QString& password);
    // Whether the server refuses the computer's next run because the account moved to a new key.
    bool isRefusedForItsKey(Computer& computer, const QString& token);
    // Takes over the account's new key as the prompt does; false when the password does not match.
    bool adopt(Computer& computer, const QString& token, const QString& password);

    ServerFixture m_server;
    QByteArray m_salt;
    VaultKey m_key;
    int m_computers = 0;
};

// Requests larger than this are refused: a vault far bigger than one request must still sync.
constexpr int kBodyLimit = 2 * 1024 * 1024;

void ServerEndToEndTest::initTestCase()
{
    if (m_server.postgresMissing())
        QSKIP("PostgreSQL is not installed");
    QVERIFY2(m_server.setUp({QStringLiteral("--max-body"), QString::number(kBodyLimit)}),
             qPrintable(m_server.problem()));
    m_salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    m_key = CryptoService::deriveKeyBlocking(kPassword, m_salt);
}

std::unique_ptr<Computer> ServerEndToEndTest::creator(const QString& token, std::chrono::milliseconds clockOffset)
{
    auto computer = std::make_unique<Computer>(QStringLiteral("creator-%1").arg(++m_computers), m_server, clockOffset);
    computer->createVault(token, m_salt, m_key);
    return computer;
}

std::unique_ptr<Computer> ServerEndToEndTest::restorer(const QString& token, std::chrono::milliseconds clockOffset)
{
    auto computer = std::make_unique<Computer>(QStringLiteral("restorer-%1").arg(++m_computers), m_server, clockOffset);
    computer->restoreVault(token, kPassword);
    return computer;
}

void ServerEndToEndTest::sync(Computer& computer, const QString& token)
{
    computer.sync(token);
}

QMap<QString, QString> ServerEndToEndTest::entries(Computer& computer)
{
    QHash<qint64, QString> names;
    for (const Record& category : ::waitFor(computer.database().getAllCategories()))
        names.insert(category.value(QStringLiteral("id")).toLongLong(),
                     CryptoService().decrypt(category.value(QStringLiteral("name")).toString(), computer.key));
    QMap<QString, QString> result;
    for (const Record& row : ::waitFor(computer.database().getAllPasswords()))
        result.insert(CryptoService().decrypt(row.value(QStringLiteral("site")).toString(), computer.key),
                      names.value(row.value(QStringLiteral("category_id")).toLongLong()));
    return result;
}

QStringList ServerEndToEndTest::categories(Computer& computer)
{
    QStringList names;
    for (const Record& category : ::waitFor(computer.database().getAllCategories()))
        names << CryptoService().decrypt(category.value(QStringLiteral("name")).toString(), computer.key);
    names.sort();
    return names;
}

qint64 ServerEndToEndTest::entryId(Computer& computer, const QString& site)
{
    for (const Record& row : ::waitFor(computer.database().getAllPasswords())) {
        if (CryptoService().decrypt(row.value(QStringLiteral("site")).toString(), computer.key) == site)
            return row.value(QStringLiteral("id")).toLongLong();
    }
    return -1;
}

qint64 ServerEndToEndTest::categoryId(Computer& computer, const QString& name)
{
    for (const Record& row : ::waitFor(computer.database().getAllCategories())) {
        if (CryptoService().decrypt(row.value(QStringLiteral("name")).toString(), computer.key) == name)
            return row.value(QStringLiteral("id")).toLongLong();
    }
    return -1;
}

QVariantMap ServerEndToEndTest::entry(const QString& site, qint64 category)
{
    QVariantMap values{{QStringLiteral("site"), site},
                       {QStringLiteral("username"), QStringLiteral("ana")},
                       {QStringLiteral("password"), QStringLiteral("ñandú 🔑")}};
    if (category > 0)
        values.insert(QStringLiteral("category_id"), category);
    return values;
}

void ServerEndToEndTest::devicesShareTheVaultThroughTheServer()
{
    const QString token = m_server.createAccount();
    auto a = creator(token);
    const qint64 work = ::waitFor(a->database().addCategory(QStringLiteral("Trabajo"), a->key));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("correo"), work), a->key));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("banco")), a->key));
    sync(*a, token);

    auto b = restorer(token);
    sync(*b, token);
    QCOMPARE(entries(*b), entries(*a));
    QCOMPARE(entries(*b).value(QStringLiteral("correo")), QStringLiteral("Trabajo"));

    // Changes flow both ways: edits, deletions and categories.
    const qint64 home = ::waitFor(b->database().addCategory(QStringLiteral("Casa"), b->key));
    ::waitFor(b->database().addPassword(entry(QStringLiteral("router"), home), b->key));
    ::waitFor(b->database().updatePassword(
        entryId(*b, QStringLiteral("correo")),
        entry(QStringLiteral("correo nuevo"), categoryId(*b, QStringLiteral("Trabajo"))), b->key));
    ::waitFor(b->database().deletePassword(entryId(*b, QStringLiteral("banco"))));
    ::waitFor(a->database().updateCategory(work, QStringLiteral("Oficina"), a->key));
    sync(*b, token);
    sync(*a, token);
    sync(*b, token);
    const QMap<QString, QString> expected{{QStringLiteral("correo nuevo"), QStringLiteral("Oficina")},
                                          {QStringLiteral("router"), QStringLiteral("Casa")}};
    QCOMPARE(entries(*a), expected);
    QCOMPARE(entries(*b), expected);
    QCOMPARE(categories(*a), (QStringList{QStringLiteral("Casa"), QStringLiteral("Oficina")}));

    // A third computer restores the vault as it is now.
    auto c = restorer(token);
    sync(*c, token);
    QCOMPARE(entries(*c), expected);
    ::waitFor(c->database().deleteCategory(categoryId(*c, QStringLiteral("Casa"))));
    sync(*c, token);
    sync(*a, token);
    QCOMPARE(categories(*a), QStringList{QStringLiteral("Oficina")});
}

void ServerEndToEndTest::concurrentEditsResolveToTheLaterOne()
{
    const QString token = m_server.createAccount();
    auto a = creator(token);
    ::waitFor(a->database().addPassword(entry(QStringLiteral("v0")), a->key));
    sync(*a, token);
    auto b = restorer(token);
    sync(*b, token);

    ::waitFor(a->database().updatePassword(entryId(*a, QStringLiteral("v0")), entry(QStringLiteral("de A")), a->key));
    QTest::qWait(5);
    ::waitFor(b->database().updatePassword(entryId(*b, QStringLiteral("v0")), entry(QStringLiteral("de B")), b->key));
    // The earlier edit reaches the server last, and loses there and on every device.
    sync(*b, token);
    sync(*a, token);
    sync(*b, token);
    QCOMPARE(entries(*a).keys(), QStringList{QStringLiteral("de B")});
    QCOMPARE(entries(*b).keys(), QStringList{QStringLiteral("de B")});
}

void ServerEndToEndTest::skewedClocksLoseNothing_data()
{
    QTest::addColumn<int>("aOffsetSeconds");
    QTest::addColumn<int>("bOffsetSeconds");
    QTest::newRow("A four minutes ahead, B four behind") << 240 << -240;
    QTest::newRow("A four minutes behind, B four ahead") << -240 << 240;
}

void ServerEndToEndTest::skewedClocksLoseNothing()
{
    QFETCH(int, aOffsetSeconds);
    QFETCH(int, bOffsetSeconds);
    const QString token = m_server.createAccount();
    auto a = creator(token, std::chrono::seconds(aOffsetSeconds));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("a0")), a->key));
    sync(*a, token);
    auto b = restorer(token, std::chrono::seconds(bOffsetSeconds));
    sync(*b, token);
    ::waitFor(b->database().addPassword(entry(QStringLiteral("b0")), b->key));
    sync(*b, token);
    sync(*a, token);

    // Each computer changes its own entries right after each of its runs, on its own clock.
    for (int round = 1; round <= 3; ++round) {
        ::waitFor(a->database().updatePassword(entryId(*a, QStringLiteral("a%1").arg(round - 1)),
                                               entry(QStringLiteral("a%1").arg(round)), a->key));
        ::waitFor(a->database().addPassword(entry(QStringLiteral("a-new%1").arg(round)), a->key));
        sync(*a, token);
        ::waitFor(b->database().updatePassword(entryId(*b, QStringLiteral("b%1").arg(round - 1)),
                                               entry(QStringLiteral("b%1").arg(round)), b->key));
        ::waitFor(b->database().addPassword(entry(QStringLiteral("b-new%1").arg(round)), b->key));
        sync(*b, token);
        ::waitFor(b->database().deletePassword(entryId(*b, QStringLiteral("b-new%1").arg(round))));
        sync(*b, token);
        sync(*a, token);
    }
    sync(*b, token);
    const QStringList expected{QStringLiteral("a-new1"), QStringLiteral("a-new2"), QStringLiteral("a-new3"),
                               QStringLiteral("a3"), QStringLiteral("b3")};
    QCOMPARE(entries(*a).keys(), expected);
    QCOMPARE(entries(*b).keys(), expected);
}

void ServerEndToEndTest::clockSetBackLosesNothing_data()
{
    QTest::addColumn<int>("firstOffset"); // seconds, while the vault is first synchronised
    QTest::addColumn<int>("editOffset");  // while the changes are made
    QTest::addColumn<int>("syncOffset");  // while they are synchronised
    QTest::newRow("four minutes ahead, then corrected") << 240 << 0 << 0;
    QTest::newRow("ahead, then four minutes behind") << 240 << -240 << -240;
    QTest::newRow("set back an hour for the changes only") << 0 << -3600 << 0;
}

void ServerEndToEndTest::clockSetBackLosesNothing()
{
    QFETCH(int, firstOffset);
    QFETCH(int, editOffset);
    QFETCH(int, syncOffset);
    const QString token = m_server.createAccount();
    auto a = creator(token, std::chrono::seconds(firstOffset));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("primera")), a->key));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("segunda")), a->key));
    sync(*a, token);
    sync(*a, token);
    auto b = restorer(token);
    sync(*b, token);

    a->clock.setOffset(std::chrono::seconds(editOffset));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("nueva")), a->key));
    ::waitFor(
        a->database().updatePassword(entryId(*a, QStringLiteral("segunda")), entry(QStringLiteral("editada")), a->key));
    ::waitFor(a->database().deletePassword(entryId(*a, QStringLiteral("primera"))));
    a->clock.setOffset(std::chrono::seconds(syncOffset));
    for (int round = 0; round < 2; ++round) {
        sync(*a, token);
        sync(*b, token);
    }
    const QStringList expected{QStringLiteral("editada"), QStringLiteral("nueva")};
    QCOMPARE(entries(*a).keys(), expected);
    QCOMPARE(entries(*b).keys(), expected);
    auto c = restorer(token);
    sync(*c, token);
    QCOMPARE(entries(*c).keys(), expected);
}

void ServerEndToEndTest::editsOfTheSameInstantConverge()
{
    const QString token = m_server.createAccount();
    auto a = creator(token);
    const qint64 category = ::waitFor(a->database().addCategory(QStringLiteral("Común"), a->key));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("v0")), a->key));
    sync(*a, token);
    auto b = restorer(token);
    sync(*b, token);

    // Both clocks say the same instant as each edits the same entry and renames the same category.
    const qint64 instant = SystemClock().nowMicrosecondsSinceEpoch() + 1000;
    a->clock.stopAt(instant);
    b->clock.stopAt(instant);
    ::waitFor(a->database().updatePassword(entryId(*a, QStringLiteral("v0")), entry(QStringLiteral("de A")), a->key));
    ::waitFor(b->database().updatePassword(entryId(*b, QStringLiteral("v0")), entry(QStringLiteral("de B")), b->key));
    ::waitFor(a->database().updateCategory(category, QStringLiteral("Nombre de A"), a->key));
    ::waitFor(
        b->database().updateCategory(categoryId(*b, QStringLiteral("Común")), QStringLiteral("Nombre de B"), b->key));
    a->clock.stopAt(0);
    b->clock.stopAt(0);
    for (int round = 0; round < 2; ++round) {
        sync(*a, token);
        sync(*b, token);
    }
    QCOMPARE(entries(*a).size(), 1);
    QCOMPARE(entries(*a), entries(*b));
    QCOMPARE(categories(*a), categories(*b));
    auto c = restorer(token);
    sync(*c, token);
    QCOMPARE(entries(*c), entries(*a));
    QCOMPARE(categories(*c), categories(*a));
}

void ServerEndToEndTest::aRolledBackDeviceGetsBackWhatItLost()
{
    const QString token = m_server.createAccount();
    auto a = creator(token);
    const qint64 category = ::waitFor(a->database().addCategory(QStringLiteral("Antigua"), a->key));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("antes"), category), a->key));
    sync(*a, token);
    const Computer::Copy copy =
        a->copyVault(QDir(m_server.folder()).filePath(QStringLiteral("copia-%1.db").arg(m_computers)));

    // What the device writes after the copy reaches the server, over several runs.
    const qint64 later = ::waitFor(a->database().addCategory(QStringLiteral("Nueva"), a->key));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("después"), later), a->key));
    sync(*a, token);
    ::waitFor(a->database().updatePassword(entryId(*a, QStringLiteral("antes")),
                                           entry(QStringLiteral("antes editada"), category), a->key));
    sync(*a, token);
    sync(*a, token);
    const QMap<QString, QString> expected = entries(*a);

    a->rollBackTo(copy);
    QCOMPARE(entries(*a).keys(), QStringList{QStringLiteral("antes")});
    sync(*a, token);
    QCOMPARE(entries(*a), expected);
    // And it goes on as any device.
    ::waitFor(a->database().addPassword(entry(QStringLiteral("tras la copia")), a->key));
    sync(*a, token);
    auto b = restorer(token);
    sync(*b, token);
    QCOMPARE(entries(*b), entries(*a));
    QCOMPARE(entries(*b).size(), 3);
}

void ServerEndToEndTest::largeVaultsSyncInPages()
{
    // Far more than one request of the server's largest body holds, both ways.
    constexpr int kEntries = 8000;
    const QString token = m_server.createAccount();
    auto a = creator(token);
    const qint64 category = ::waitFor(a->database().addCategory(QStringLiteral("Grande"), a->key));
    QList<QFuture<qint64>> adding;
    for (int i = 0; i < kEntries; ++i)
        adding.append(a->database().addPassword(entry(QStringLiteral("sitio %1").arg(i), category), a->key));
    for (QFuture<qint64>& added : adding)
        ::waitFor(added);
    const QList<OrderedJson> all = ::waitFor(a->database().getPasswordChangesSince(QString()));
    qint64 bytes = 0;
    for (const OrderedJson& change : all)
        bytes += change.toCompactJson().size();
    QVERIFY2(bytes > kBodyLimit, "the vault must be larger than a request may be");
    sync(*a, token);
    QVERIFY(::waitFor(a->database().getUnsentChanges(1)).passwordChanges.isEmpty());

    auto b = restorer(token);
    sync(*b, token);
    const QMap<QString, QString> received = entries(*b);
    QCOMPARE(received.size(), kEntries);
    QCOMPARE(received, entries(*a));
    // What the restore brought is the server's already: nothing goes back.
    QVERIFY(::waitFor(b->database().getUnsentChanges(1)).passwordChanges.isEmpty());
    ::waitFor(b->database().updatePassword(entryId(*b, QStringLiteral("sitio 7")),
                                           entry(QStringLiteral("cambiado"), categoryId(*b, QStringLiteral("Grande"))),
                                           b->key));
    sync(*b, token);
    sync(*a, token);
    QCOMPARE(entries(*a).value(QStringLiteral("cambiado")), QStringLiteral("Grande"));
    QCOMPARE(entries(*a).size(), kEntries);
}

void ServerEndToEndTest::revokingADeviceWipesItAtItsNextSync()
{
    const QString token = m_server.createAccount();
    auto a = creator(token);
    ::waitFor(a->database().addPassword(entry(QStringLiteral("secreto")), a->key));
    sync(*a, token);
    auto b = restorer(token);
    sync(*b, token);
    QCOMPARE(ServerProcess::command({QStringLiteral("revoke-device"), b->deviceId}, m_server.database()).exitCode, 0);

    try {
        sync(*b, token);
        QFAIL("a revoked device synchronised");
    } catch (const std::exception& error) {
        QVERIFY(SyncService::isRemoteWipeOrder(error));
    }
    ::waitFor(DataWipeService(b->context->context()).wipeAllData());
    QVERIFY(!b->context->preferences->getBool(QString::fromLatin1(Prefs::kIsSetupComplete)).value_or(false));
    QVERIFY(!QFileInfo::exists(b->database().databasePath()));
    // The other device goes on as before.
    sync(*a, token);

    // Once the administrator forgets it, the computer can restore the vault again.
    QCOMPARE(ServerProcess::command({QStringLiteral("forget-device"), b->deviceId}, m_server.database()).exitCode, 0);
    b->restoreVault(token, kPassword);
    sync(*b, token);
    QCOMPARE(entries(*b).keys(), QStringList{QStringLiteral("secreto")});
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    ServerEndToEndTest test(ServerFixture::Backend::VZ_SERVER_TEST_BACKEND);
    return QTest::qExec(&test, argc, argv);
}
#include "server_end_to_end_test.moc"

void ServerEndToEndTest::changePassword(Computer& computer, const QString& token, const QString& password)
{
    QCoro::Task<VaultKey> changing = KeyChangeService::changeMasterPassword(
        computer.context->context(), computer.key, password, CloudCredentials{token, computer.deviceId}, nullptr);
    computer.key = ::waitFor(std::move(changing), 120000);
}

bool ServerEndToEndTest::isRefusedForItsKey(Computer& computer, const QString& token)
{
    try {
        computer.sync(token);
    } catch (const std::exception& error) {
        return KeyChangeService::isKeyGenerationChange(error);
    }
    return false;
}

bool ServerEndToEndTest::adopt(Computer& computer, const QString& token, const QString& password)
{
    QCoro::Task<std::optional<VaultKey>> adopting = KeyChangeService::adoptCloudKey(
        computer.context->context(), computer.key, password, CloudCredentials{token, computer.deviceId}, nullptr);
    const std::optional<VaultKey> key = ::waitFor(std::move(adopting), 120000);
    if (key)
        computer.key = *key;
    return key.has_value();
}

void ServerEndToEndTest::aNewMasterPasswordReachesEveryDevice()
{
    const QString newPassword = QStringLiteral("otra contraseña más larga");
    const QString token = m_server.createAccount();
    auto a = creator(token);
    const qint64 work = ::waitFor(a->database().addCategory(QStringLiteral("Trabajo"), a->key));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("correo"), work), a->key));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("banco")), a->key));
    sync(*a, token);
    auto b = restorer(token);
    sync(*b, token);
    auto c = restorer(token);
    sync(*c, token);

    // Edits the server has not seen yet, on two of the three computers.
    ::waitFor(b->database().updatePassword(
        entryId(*b, QStringLiteral("correo")),
        entry(QStringLiteral("correo de b"), categoryId(*b, QStringLiteral("Trabajo"))), b->key));
    ::waitFor(c->database().addPassword(entry(QStringLiteral("router de c")), c->key));
    ::waitFor(c->database().deletePassword(entryId(*c, QStringLiteral("banco"))));

    changePassword(*a, token, newPassword);
    QCOMPARE(entries(*a).keys(), (QStringList{QStringLiteral("banco"), QStringLiteral("correo")}));

    // The others are refused, keep their edits, and take the new key once given its password.
    QVERIFY(isRefusedForItsKey(*b, token));
    QVERIFY(!adopt(*b, token, kPassword));
    QVERIFY(adopt(*b, token, newPassword));
    sync(*b, token);
    QVERIFY(isRefusedForItsKey(*c, token));
    QVERIFY(adopt(*c, token, newPassword));
    sync(*c, token);
    for (Computer* computer : {a.get(), b.get(), c.get(), a.get(), b.get()})
        sync(*computer, token);
    const QMap<QString, QString> expected{{QStringLiteral("correo de b"), QStringLiteral("Trabajo")},
                                          {QStringLiteral("router de c"), QString()}};
    QCOMPARE(entries(*a), expected);
    QCOMPARE(entries(*b), expected);
    QCOMPARE(entries(*c), expected);

    // A computer restored now needs the new password, and syncs at once.
    auto d = std::make_unique<Computer>(QStringLiteral("restorer-%1").arg(++m_computers), m_server);
    QVERIFY_THROWS_EXCEPTION(AppError, d->restoreVault(token, kPassword));
    d->restoreVault(token, newPassword);
    sync(*d, token);
    QCOMPARE(entries(*d), expected);
}

void ServerEndToEndTest::twoDevicesChangingAtOnceLoseNothing()
{
    const QString token = m_server.createAccount();
    auto a = creator(token);
    ::waitFor(a->database().addPassword(entry(QStringLiteral("común")), a->key));
    sync(*a, token);
    auto b = restorer(token);
    sync(*b, token);
    ::waitFor(a->database().addPassword(entry(QStringLiteral("de a")), a->key));
    ::waitFor(b->database().addPassword(entry(QStringLiteral("de b")), b->key));

    // Both start at once; the server lets exactly one of them win.
    struct Outcome
    {
        bool done = false;
        std::optional<VaultKey> key;
        std::exception_ptr failure;
    };
    const auto change = [token](Computer& computer, QString password, Outcome& outcome) -> QCoro::Task<> {
        try {
            QCoro::Task<VaultKey> changing =
                KeyChangeService::changeMasterPassword(computer.context->context(), computer.key, std::move(password),
                                                       CloudCredentials{token, computer.deviceId}, nullptr);
            outcome.key = co_await changing;
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        outcome.done = true;
    };
    Outcome first;
    Outcome second;
    QCoro::Task<> runningA = change(*a, QStringLiteral("contraseña de a"), first);
    QCoro::Task<> runningB = change(*b, QStringLiteral("contraseña de b"), second);
    QVERIFY(QTest::qWaitFor([&] { return first.done && second.done; }, 180000));
    QCOMPARE(int(first.key.has_value()) + int(second.key.has_value()), 1);
    Outcome& lost = first.key ? second : first;
    QVERIFY(KeyChangeService::isKeyGenerationChange(lost.failure));

    Computer& winner = first.key ? *a : *b;
    Computer& loser = first.key ? *b : *a;
    const QString winning = first.key ? QStringLiteral("contraseña de a") : QStringLiteral("contraseña de b");
    winner.key = first.key ? *first.key : *second.key;
    QVERIFY(adopt(loser, token, winning));
    for (Computer* computer : {&loser, &winner, &loser})
        sync(*computer, token);
    const QStringList expected{QStringLiteral("común"), QStringLiteral("de a"), QStringLiteral("de b")};
    QCOMPARE(entries(*a).keys(), expected);
    QCOMPARE(entries(*b).keys(), expected);
}

QString ServerEndToEndTest::secretOf(Computer& computer, const QString& site)
{
    for (const Record& row : ::waitFor(computer.database().getAllPasswords())) {
        const Record plain = EntryDecryptionService::decryptPasswordEntry(row, computer.key);
        if (plain.value(QStringLiteral("site")).toString() == site)
            return plain.value(QStringLiteral("totp")).toString();
    }
    return QStringLiteral("(no such entry)");
}

// A secret set on one computer reaches the others, stays through their edits of other fields and
// through a change of the master password, and its removal travels too.
void ServerEndToEndTest::oneTimeCodeSecretsTravelWithTheirEntries()
{
    const QString secret = QStringLiteral("otpauth://totp/ACME:ana?secret=JBSWY3DPEHPK3PXP&issuer=ACME"
                                          "&algorithm=SHA1&digits=6&period=30");
    const QString token = m_server.createAccount();
    auto a = creator(token);
    QVariantMap withSecret = entry(QStringLiteral("banco"), 0);
    withSecret.insert(QStringLiteral("totp"), secret);
    ::waitFor(a->database().addPassword(withSecret, a->key));
    ::waitFor(a->database().addPassword(entry(QStringLiteral("correo"), 0), a->key));
    sync(*a, token);
    auto b = restorer(token);
    sync(*b, token);
    QCOMPARE(secretOf(*b, QStringLiteral("banco")), secret);
    QCOMPARE(secretOf(*b, QStringLiteral("correo")), QString());

    // An edit that leaves the secret alone keeps it everywhere.
    ::waitFor(
        b->database().updatePassword(entryId(*b, QStringLiteral("banco")), entry(QStringLiteral("banco"), 0), b->key));
    sync(*b, token);
    sync(*a, token);
    QCOMPARE(secretOf(*a, QStringLiteral("banco")), secret);

    const QString newPassword = QStringLiteral("otra contraseña más larga");
    changePassword(*a, token, newPassword);
    QCOMPARE(secretOf(*a, QStringLiteral("banco")), secret);
    QVERIFY(isRefusedForItsKey(*b, token));
    QVERIFY(adopt(*b, token, newPassword));
    sync(*b, token);
    QCOMPARE(secretOf(*b, QStringLiteral("banco")), secret);
    auto c = std::make_unique<Computer>(QStringLiteral("restorer-%1").arg(++m_computers), m_server);
    c->restoreVault(token, newPassword);
    sync(*c, token);
    QCOMPARE(secretOf(*c, QStringLiteral("banco")), secret);

    // Removed on one computer, it goes from the others.
    QVariantMap cleared = entry(QStringLiteral("banco"), 0);
    cleared.insert(QStringLiteral("totp"), QString());
    ::waitFor(c->database().updatePassword(entryId(*c, QStringLiteral("banco")), cleared, c->key));
    sync(*c, token);
    sync(*a, token);
    QCOMPARE(secretOf(*a, QStringLiteral("banco")), QString());
}
