#include "server_database_test.h"

#include "database_location.h"
#include "db_connection.h"
#include "server_database.h"

#include <QTest>

#include <latch>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

const QString kCreate = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS scratch (id BIGINT PRIMARY KEY, label TEXT, flag BOOLEAN, amount BIGINT)");

qint64 countRows(DbConnection& db)
{
    DbRows& rows = db.run(QStringLiteral("SELECT COUNT(*) FROM scratch"));
    const qint64 count = rows.next() ? rows.value(0).toLongLong() : -1;
    rows.finish();
    return count;
}

} // namespace

ServerDatabaseTest::ServerDatabaseTest(ServerFixture::Backend backend)
    : m_fixture(backend)
{
}

void ServerDatabaseTest::initTestCase()
{
    if (m_fixture.postgresMissing())
        QSKIP("PostgreSQL is not installed");
    QVERIFY2(m_fixture.setUp(), qPrintable(m_fixture.problem()));
    m_location = m_fixture.newDatabase();
    QVERIFY(!m_location.isEmpty());
    ServerDatabase database(DatabaseLocation::parse(m_location));
    database.connection().execute(kCreate);
}

void ServerDatabaseTest::valuesComeBackAsTheyWent_data()
{
    QTest::addColumn<QVariant>("label");
    QTest::addColumn<QVariant>("flag");
    QTest::addColumn<QVariant>("amount");

    QTest::newRow("text beyond ASCII, quotes and marks")
        << QVariant(QStringLiteral("año 'quoted' \"double\" ? $1 \\ ;")) << QVariant(true) << QVariant(qint64(-1));
    QTest::newRow("largest number") << QVariant(QStringLiteral("x")) << QVariant(false)
                                    << QVariant(std::numeric_limits<qint64>::max());
    QTest::newRow("smallest number") << QVariant(QStringLiteral("y")) << QVariant(false)
                                     << QVariant(std::numeric_limits<qint64>::min());
    QTest::newRow("empty text is not NULL") << QVariant(QStringLiteral("")) << QVariant(true) << QVariant(0);
    QTest::newRow("null text and null values")
        << QVariant(QString()) << QVariant(QMetaType::fromType<bool>()) << QVariant(QMetaType::fromType<qint64>());
}

void ServerDatabaseTest::valuesComeBackAsTheyWent()
{
    QFETCH(QVariant, label);
    QFETCH(QVariant, flag);
    QFETCH(QVariant, amount);
    static qint64 nextId = 0;
    const qint64 id = ++nextId;
    ServerDatabase database(DatabaseLocation::parse(m_location));
    DbConnection& db = database.connection();
    db.inTransaction(DbConnection::TransactionKind::Write, [&] {
        db.run(QStringLiteral("INSERT INTO scratch (id, label, flag, amount) VALUES (?, ?, ?, ?)"),
               {id, label, flag, amount});
    });

    // A "?" between quotes is text, not a value to bind.
    DbRows& rows = db.run(QStringLiteral("SELECT label, flag, amount, '?', id FROM scratch WHERE id = ?"), {id});
    QVERIFY(rows.next());
    const bool nullText = label.toString().isNull();
    QCOMPARE(rows.value(0).isNull(), nullText);
    QCOMPARE(rows.value(0).toString(), label.toString());
    QCOMPARE(rows.value(1).isNull(), flag.isNull());
    QCOMPARE(rows.value(1).toBool(), flag.toBool());
    QCOMPARE(rows.value(2).isNull(), amount.isNull());
    QCOMPARE(rows.value(2).toLongLong(), amount.toLongLong());
    QCOMPARE(rows.value(3).toString(), QStringLiteral("?"));
    QCOMPARE(rows.value(4).toLongLong(), id);
    QVERIFY(!rows.next());
    rows.finish();
    db.run(QStringLiteral("DELETE FROM scratch WHERE id = ?"), {id}).finish();
}

void ServerDatabaseTest::aFailureSentLaterUndoesTheWholeTransaction_data()
{
    QTest::addColumn<bool>("statementAfter");
    QTest::newRow("failure met by the next statement") << true;
    QTest::newRow("failure met by the commit") << false;
}

void ServerDatabaseTest::aFailureSentLaterUndoesTheWholeTransaction()
{
    QFETCH(bool, statementAfter);
    ServerDatabase database(DatabaseLocation::parse(m_location));
    DbConnection& db = database.connection();
    const qint64 before = countRows(db);
    bool failed = false;
    try {
        db.inTransaction(DbConnection::TransactionKind::Write, [&] {
            db.run(QStringLiteral("INSERT INTO scratch (id, label) VALUES (?, ?)"), {1000, QStringLiteral("kept?")});
            db.runLater(QStringLiteral("UPDATE scratch SET label = ? WHERE id = ?"), {QStringLiteral("b"), 1000});
            // The same key again: refused by the primary key.
            db.runLater(QStringLiteral("INSERT INTO scratch (id, label) VALUES (?, ?)"), {1000, QStringLiteral("c")});
            if (statementAfter)
                countRows(db);
        });
    } catch (const std::exception&) {
        failed = true;
    }
    QVERIFY(failed);
    QCOMPARE(countRows(db), before);

    // The connection serves the next transaction.
    auto written = std::make_shared<const DbWrite>();
    db.inTransaction(DbConnection::TransactionKind::Write, [&] {
        db.run(QStringLiteral("INSERT INTO scratch (id, label) VALUES (?, ?)"), {1000, QStringLiteral("a")});
        written = db.runLater(QStringLiteral("UPDATE scratch SET label = ? WHERE id >= ?"), {QStringLiteral("b"), 0});
    });
    QVERIFY(written->done);
    QCOMPARE(written->rowsAffected, before + 1);
    QCOMPARE(countRows(db), before + 1);
    db.run(QStringLiteral("DELETE FROM scratch WHERE id = ?"), {1000}).finish();
}

void ServerDatabaseTest::readsAheadSeeTheirOwnMoment()
{
    ServerDatabase database(DatabaseLocation::parse(m_location));
    DbConnection& db = database.connection();
    const qint64 before = countRows(db);
    db.inTransaction(DbConnection::TransactionKind::Write, [&] {
        const std::shared_ptr<DbRows> ahead = db.runAhead(QStringLiteral("SELECT COUNT(*) FROM scratch"));
        db.run(QStringLiteral("INSERT INTO scratch (id, label) VALUES (?, ?)"), {2000, QStringLiteral("a")});
        // Read after the write that followed it, the count is the one before.
        QVERIFY(ahead->next());
        QCOMPARE(ahead->value(0).toLongLong(), before);
        // Inside the transaction its own write is seen; a read ahead with nothing after it is
        // sent on demand.
        const std::shared_ptr<DbRows> last =
            db.runAhead(QStringLiteral("SELECT label FROM scratch WHERE id = ?"), {2000});
        db.sendWaiting();
        QVERIFY(last->next());
        QCOMPARE(last->value(0).toString(), QStringLiteral("a"));
    });
    QCOMPARE(countRows(db), before + 1);
    // A transaction that sends nothing changes nothing and leaves the connection as it was.
    db.inTransaction(DbConnection::TransactionKind::Write, [] {});
    db.run(QStringLiteral("DELETE FROM scratch WHERE id = ?"), {2000}).finish();
    QCOMPARE(countRows(db), before);
}

// Server processes started together on a new SQLite file each turn it to WAL as they open it;
// here threads stand in for them, a new file a round.
void ServerDatabaseTest::connectionsOpenedTogetherOnANewFile()
{
    if (m_fixture.backend() != ServerFixture::Backend::Sqlite)
        QSKIP("PostgreSQL has no journal mode to set");
    constexpr int kRounds = 40;
    constexpr int kConnections = 6;
    QStringList failures;
    for (int round = 0; round < kRounds; ++round) {
        const DatabaseLocation location = DatabaseLocation::parse(m_fixture.newDatabase());
        std::latch start(kConnections);
        std::vector<QString> errors(kConnections);
        std::vector<std::thread> threads;
        for (int i = 0; i < kConnections; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    DbConnection db(location, QStringLiteral("together-%1-%2").arg(round).arg(i));
                    DbRows& mode = db.run(QStringLiteral("PRAGMA journal_mode"));
                    if (!mode.next() || mode.value(0).toString() != QStringLiteral("wal"))
                        errors[std::size_t(i)] = QStringLiteral("not in WAL mode");
                    mode.finish();
                } catch (const std::exception& e) {
                    errors[std::size_t(i)] = QString::fromUtf8(e.what());
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (const QString& error : errors) {
            if (!error.isEmpty())
                failures.append(error);
        }
    }
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("; "))));
}
