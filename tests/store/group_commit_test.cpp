// Writes queued behind one another share one commit: each keeps its own outcome (ids, rows
// changed, its own failure), runs in queue order, and is reported done only once the commit is in
// the file. The tests hold the file's write lock from a connection of their own, with a merge
// waiting for it at the head of the queue, so that every write after the merge is queued before
// the database thread reaches the first of them.
#include "store_test_util.h"

#include "crypto/crypto_service.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

std::atomic<int> s_connections{0};

// Runs `body` with a connection of its own to the file, closed and removed afterwards.
template <typename Body> auto withConnection(const QString& path, Body body)
{
    const QString name = u"group-commit-test-%1"_s.arg(s_connections.fetch_add(1));
    struct Remover
    {
        QString name;
        ~Remover() { QSqlDatabase::removeDatabase(name); }
    } remover{name};
    QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, name);
    db.setDatabaseName(path);
    if (!db.open())
        throw std::runtime_error(db.lastError().text().toStdString());
    return body(db);
}

// What a reader of its own sees in the file right now, as one text.
QString committedState(const QString& path, const QString& sql)
{
    return withConnection(path, [&](QSqlDatabase& db) {
        QSqlQuery query(db);
        if (!query.exec(sql) || !query.next())
            throw std::runtime_error(query.lastError().text().toStdString());
        return query.value(0).toString();
    });
}

// Holds the file's write lock until released (or destroyed).
class WriteLock
{
public:
    explicit WriteLock(const QString& path)
        : m_name(u"group-commit-lock-%1"_s.arg(s_connections.fetch_add(1)))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_name);
        db.setDatabaseName(path);
        QSqlQuery begin(db);
        if (!db.open() || !begin.exec(u"BEGIN IMMEDIATE"_s))
            throw std::runtime_error("could not take the write lock");
    }
    ~WriteLock()
    {
        release();
        QSqlDatabase::removeDatabase(m_name);
    }
    void release()
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        if (db.isOpen()) {
            QSqlQuery(db).exec(u"COMMIT"_s);
            db.close();
        }
    }

private:
    QString m_name;
};

// Runs `check` on the thread that completes the future, at the moment it completes.
template <typename T> QFuture<void> whenDone(QFuture<T> future, std::function<void()> check)
{
    return future.then(QtFuture::Launch::Sync, [check = std::move(check)](T) { check(); });
}

QVariantMap entry(const QString& site, const QVariant& categoryId = QVariant())
{
    QVariantMap values{{u"site"_s, site}, {u"username"_s, u"u"_s}, {u"password"_s, u"p"_s}};
    if (categoryId.isValid())
        values.insert(u"category_id"_s, categoryId);
    return values;
}

} // namespace

class GroupCommitTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void queuedWritesShareOneCommit();
    void failingWriteFailsAlone_data();
    void failingWriteFailsAlone();

private:
    // A merge that waits for the lock at the head of the queue: nothing queued after it can start
    // before the lock is released, and no write can join it.
    QFuture<void> blockingMerge();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DatabaseHelper> m_db;
    CryptoService m_crypto;
};

void GroupCommitTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_db = std::make_unique<DatabaseHelper>(m_dir->path(), systemClock(), systemRandom());
    waitFor(m_db->open());
}

void GroupCommitTest::cleanup()
{
    m_db.reset();
    m_dir.reset();
}

QFuture<void> GroupCommitTest::blockingMerge()
{
    const QString time = u"2024-05-01T08:30:00.250Z"_s;
    return m_db->applyServerChanges({}, QJsonArray{QJsonObject{{u"uuid"_s, u"c0ffee00-0000-4000-8000-000000000000"_s},
                                                               {u"name"_s, u"n"_s},
                                                               {u"created_at"_s, time},
                                                               {u"updated_at"_s, time}}});
}

void GroupCommitTest::queuedWritesShareOneCommit()
{
    const QString path = m_db->databasePath();
    const qint64 category = waitFor(m_db->addCategory(u"Casa"_s, testKey()));
    const qint64 existing = waitFor(m_db->addPassword(entry(u"antes"_s), testKey()));
    // Everything the group below writes, as seen by a reader of its own.
    const QString stateSql = u"SELECT (SELECT count(*) FROM passwords) || '/' || (SELECT count(*) FROM passwords "
                             "WHERE is_deleted = 1) || '/' || (SELECT group_concat(is_deleted) FROM (SELECT is_deleted "
                             "FROM categories ORDER BY id))"_s;
    const QString groupWritten = u"3/0/1,0,0"_s; // two more entries; Casa deleted, the merge's and Trabajo live

    WriteLock lock(path);
    QFuture<void> merge = blockingMerge();
    QFuture<qint64> first = m_db->addPassword(entry(u"uno"_s), testKey());
    QFuture<int> update1 = m_db->updatePassword(existing, entry(u"primero"_s), testKey());
    QFuture<qint64> second = m_db->addPassword(entry(u"dos"_s), testKey());
    QFuture<int> update2 = m_db->updatePassword(existing, entry(u"segundo"_s), testKey()); // the later one stays
    QFuture<int> deleteMissing = m_db->deletePassword(existing + 1000);
    QFuture<qint64> newCategory = m_db->addCategory(u"Trabajo"_s, testKey());
    QFuture<int> renamed = m_db->updateCategory(category, u"Hogar"_s, testKey());
    QFuture<int> deleted = m_db->deleteCategory(category);
    QFuture<RecordList> read = m_db->getAllPasswords(); // ends the group and sees all of it
    QFuture<qint64> afterRead = m_db->addPassword(entry(u"tres"_s), testKey());

    // Each write's future, at the moment it completes (on the database thread), finds the whole
    // group committed: none is reported done before the commit, and they did share it.
    QList<QFuture<void>> checks;
    QStringList seen(8);
    auto probe = [&](auto future, int index) {
        checks.append(
            whenDone(future, [&seen, &path, &stateSql, index] { seen[index] = committedState(path, stateSql); }));
    };
    probe(first, 0);
    probe(update1, 1);
    probe(second, 2);
    probe(update2, 3);
    probe(deleteMissing, 4);
    probe(newCategory, 5);
    probe(renamed, 6);
    probe(deleted, 7);
    lock.release();

    waitFor(merge);
    for (const QFuture<void>& check : checks)
        waitFor(check);
    QCOMPARE(seen, QStringList(8, groupWritten));

    // Every write kept its own outcome, in queue order.
    QCOMPARE(waitFor(second), waitFor(first) + 1);
    QVERIFY(waitFor(first) > existing);
    QCOMPARE(waitFor(update1), 1);
    QCOMPARE(waitFor(update2), 1);
    QCOMPARE(waitFor(deleteMissing), 0);
    QVERIFY(waitFor(newCategory) > category + 1); // after the merge's category
    QCOMPARE(waitFor(renamed), 1);
    QCOMPARE(waitFor(deleted), 1);
    QCOMPARE(waitFor(afterRead), waitFor(second) + 1);

    QStringList sites;
    for (const Record& record : waitFor(read))
        sites.append(m_crypto.decrypt(record[u"site"_s].toString(), testKey()));
    sites.sort();
    QCOMPARE(sites, (QStringList{u"dos"_s, u"segundo"_s, u"uno"_s}));
    QCOMPARE(m_crypto.decrypt(sqlite3(path, u"SELECT name FROM categories WHERE id = %1;"_s.arg(category)), testKey()),
             u"Hogar"_s);
}

void GroupCommitTest::failingWriteFailsAlone_data()
{
    QTest::addColumn<QString>("schema");          // run by the sqlite3 command before the writes
    QTest::addColumn<QVariantList>("categories"); // the category_id of each queued entry
    QTest::addColumn<int>("refused");             // the entry that fails for its own reason
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("groupUndone"); // its failure ends the transaction of the group

    const QVariantList distinct{1, 2, 3, 4, 5};
    QTest::newRow("UNIQUE violation") << u"CREATE UNIQUE INDEX one_per_category ON passwords (category_id);"_s
                                      << QVariantList{1, 2, 3, 2, 5} << 3
                                      << u"UNIQUE constraint failed: passwords.category_id"_s << false;
    QTest::newRow("statement aborted") << u"CREATE TRIGGER refuse BEFORE INSERT ON passwords WHEN NEW.category_id = 3 "
                                          "BEGIN SELECT RAISE(ABORT, 'rechazada'); END;"_s
                                       << distinct << 2 << u"rechazada"_s << false;
    QTest::newRow("value refused before the statement")
        << QString() << QVariantList{1, 2, u"abc"_s, 4, 5} << 2 << u"Valor no válido en \"category_id\""_s << false;
    QTest::newRow("transaction rolled back")
        << u"CREATE TRIGGER refuse BEFORE INSERT ON passwords WHEN NEW.category_id = 3 "
           "BEGIN SELECT RAISE(ROLLBACK, 'rechazada'); END;"_s
        << distinct << 2 << u"rechazada"_s << true;
}

void GroupCommitTest::failingWriteFailsAlone()
{
    QFETCH(QString, schema);
    QFETCH(QVariantList, categories);
    QFETCH(int, refused);
    QFETCH(QString, message);
    QFETCH(bool, groupUndone);
    const QString path = m_db->databasePath();
    if (!schema.isEmpty())
        sqlite3(path, schema);

    QList<QFuture<qint64>> adds;
    {
        WriteLock lock(path);
        QFuture<void> merge = blockingMerge();
        for (int i = 0; i < categories.size(); ++i)
            adds.append(m_db->addPassword(entry(u"e%1"_s.arg(i), categories[i]), testKey()));
        lock.release();
        waitFor(merge);
    }

    QList<qint64> reported;
    for (int i = 0; i < adds.size(); ++i) {
        const QString failure = failureOf(adds[i]);
        // Writes before the refused one shared its transaction; the ones after it start a new one.
        const bool fails = i == refused || (groupUndone && i < refused);
        QVERIFY2(failure.isEmpty() != fails, qPrintable(u"entry %1: \"%2\""_s.arg(i).arg(failure)));
        if (fails)
            QVERIFY2(failure.contains(message), qPrintable(failure));
        else
            reported.append(adds[i].result());
    }
    // What is in the file is exactly what was reported done.
    QList<qint64> stored;
    for (const QString& id : sqlite3(path, u"SELECT id FROM passwords ORDER BY id;"_s).split(u'\n', Qt::SkipEmptyParts))
        stored.append(id.toLongLong());
    QCOMPARE(stored, reported);
    QCOMPARE(sqlite3(path, u"PRAGMA integrity_check;"_s), u"ok"_s);

    // The refused write fails the same way on its own.
    QCOMPARE(failureOf(m_db->addPassword(entry(u"solo"_s, categories[refused]), testKey())), failureOf(adds[refused]));
}

QTEST_GUILESS_MAIN(GroupCommitTest)
#include "group_commit_test.moc"
