// The vault file's life: schema of a new file, reopening, closing and deleting, erasing all local
// data, and shutting the database thread down with work still queued.
#include "store_test_util.h"

#include "device/data_wipe_service.h"
#include "platform/pref_keys.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

// Drives DatabaseHelper through a vault file's life and looks at the result from outside: the file
// is queried through the separate sqlite3 helper or listed by folder. Each test makes its own
// temporary folder or TestContext, so tests share no state and can run in any order. Calls return
// futures, and waiting on one brings its failure to the test. Reads open or recreate the file on
// demand, so checks that it is gone must come before the next read.
class DatabaseTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void newFileHasTheCurrentSchema();
    void newFileColumns_data();
    void newFileColumns();
    void reopenKeepsDataAndRunsNoCreation();
    void openFailureReachesCaller();
    void closeAndDeleteRemovesFileAndCompanions_data();
    void closeAndDeleteRemovesFileAndCompanions();
    void closeAndDeleteFailureIsOnlyAConsoleLine();
    void destroyingFinishesQueuedWork();
    void wipeAllData();
    void wipeStopsWhenPreferencesCannotBeCleared();
    void wipeFailsAfterFileIsGoneWhenSecretStays();

private:
    // Folders are listed along with files, so a leftover of either kind breaks a comparison with
    // the empty list. A folder that does not exist gives an empty list too.
    static QStringList filesOf(const QString& folder)
    {
        return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }
};

void DatabaseTest::newFileHasTheCurrentSchema()
{
    QTemporaryDir dir;
    // None of the three levels exists yet, so opening has to create the whole path and not just
    // the last folder.
    const QString folder = dir.filePath(u"deep/below/databases"_s);
    DatabaseHelper db(folder, systemClock(), systemRandom());
    waitFor(db.open());

    QCOMPARE(db.databasePath(), QDir(folder).filePath(u"passwords.db"_s));
    QVERIFY(QFile::exists(db.databasePath()));
    QCOMPARE(sqlite3(db.databasePath(), u"PRAGMA user_version;"_s), u"4"_s);
    // categories is created first; AUTOINCREMENT adds sqlite_sequence right after it.
    QCOMPARE(sqlite3(db.databasePath(), u"SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid;"_s),
             u"categories\nsqlite_sequence\npasswords\nsync_state\nvault_key"_s);
    // Change tracking starts from a single row with id 1 and both counters at 0, present as soon
    // as the file is created.
    QCOMPARE(sqlite3(db.databasePath(), u"SELECT id, last_change, sent_change FROM sync_state;"_s), u"1|0|0"_s);
    // WAL mode is recorded in the file itself, which is why a connection other than the helper's
    // can see it.
    QCOMPARE(sqlite3(db.databasePath(), u"PRAGMA journal_mode;"_s), u"wal"_s);
    // The reference is declared (and, as SQLite's default, not enforced).
    QCOMPARE(sqlite3(db.databasePath(), u"SELECT \"table\", \"from\", \"to\", on_delete FROM "
                                        "pragma_foreign_key_list('passwords');"_s),
             u"categories|category_id|id|SET NULL"_s);
    QCOMPARE(sqlite3(db.databasePath(), u"SELECT t.name, i.\"unique\", c.name FROM sqlite_master AS t, "
                                        "pragma_index_list(t.name) AS i, pragma_index_info(i.name) AS c "
                                        "WHERE t.type = 'table' ORDER BY t.name;"_s),
             u"categories|0|change_seq\ncategories|1|uuid\npasswords|0|change_seq\npasswords|1|uuid"_s);
    const QString sql = sqlite3(db.databasePath(), u"SELECT sql FROM sqlite_master WHERE type = 'table';"_s);
    // AUTOINCREMENT keeps SQLite from giving the id of a deleted row to a new one. The match is on
    // the literal text of the statement, so even different spacing there would fail.
    QCOMPARE(sql.count(u"id INTEGER PRIMARY KEY AUTOINCREMENT"_s), 2);
}

void DatabaseTest::newFileColumns_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("columns"); // name|type|notnull|default|pk, one line each
    // An empty field means no default: "uuid|TEXT|1||0" is NOT NULL, without default and outside
    // the primary key. The id shows 0 for notnull because SQLite reports only a declared NOT NULL.
    QTest::newRow("categories") << u"categories"_s
                                << u"id|INTEGER|0||1\n"
                                   "uuid|TEXT|1||0\n"
                                   "name|TEXT|1||0\n"
                                   "icon_name|TEXT|0||0\n"
                                   "is_deleted|INTEGER|1|0|0\n"
                                   "created_at|TEXT|1||0\n"
                                   "updated_at|TEXT|1||0\n"
                                   "change_seq|INTEGER|1|0|0"_s;
    QTest::newRow("passwords") << u"passwords"_s
                               << u"id|INTEGER|0||1\n"
                                  "uuid|TEXT|1||0\n"
                                  "category_id|INTEGER|0||0\n"
                                  "site|TEXT|1||0\n"
                                  "username|TEXT|1||0\n"
                                  "password|TEXT|1||0\n"
                                  "notes|TEXT|0||0\n"
                                  "url|TEXT|0||0\n"
                                  "is_deleted|INTEGER|1|0|0\n"
                                  "created_at|TEXT|1||0\n"
                                  "updated_at|TEXT|1||0\n"
                                  "change_seq|INTEGER|1|0|0\n"
                                  "totp|TEXT|0||0"_s;
}

// Compares the whole column list as one text, in table order, so an added, missing or moved column
// fails as surely as a changed type.
void DatabaseTest::newFileColumns()
{
    QFETCH(QString, table);
    QFETCH(QString, columns);
    QTemporaryDir dir;
    DatabaseHelper db(dir.path(), systemClock(), systemRandom());
    waitFor(db.open());
    // The column notnull is quoted because NOTNULL is also an SQLite operator.
    QCOMPARE(sqlite3(db.databasePath(),
                     u"SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('%1');"_s.arg(table)),
             columns);
}

void DatabaseTest::reopenKeepsDataAndRunsNoCreation()
{
    QTemporaryDir dir;
    {
        // The inner scope destroys this helper before the next one opens, so the second starts
        // from a finished file and not from a shared connection.
        DatabaseHelper db(dir.path(), systemClock(), systemRandom());
        waitFor(db.addCategory(u"Trabajo"_s, testKey()));
    }
    // A creation statement on an existing file would fail ("table already exists").
    DatabaseHelper db(dir.path(), systemClock(), systemRandom());
    waitFor(db.open());
    // Exactly one also shows that neither creation nor reopening adds categories of its own.
    QCOMPARE(waitFor(db.getAllCategories()).size(), 1);
    QCOMPARE(sqlite3(db.databasePath(), u"PRAGMA user_version;"_s), u"4"_s);
}

void DatabaseTest::openFailureReachesCaller()
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath(u"databases"_s)); // a file where the folder should be
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    DatabaseHelper db(blocker.fileName(), systemClock(), systemRandom());
    // Both ways of opening must report the failure: the explicit call, and the read that opens the
    // file on demand.
    QVERIFY(!failureOf(db.open()).isEmpty());
    QVERIFY(!failureOf(db.getAllPasswords()).isEmpty());
    // Once the obstacle is gone the next use opens the file.
    QVERIFY(QFile::remove(blocker.fileName()));
    // The same helper object is used again, so a failed opening must not be remembered.
    QCOMPARE(waitFor(db.getAllPasswords()).size(), 0);
}

void DatabaseTest::closeAndDeleteRemovesFileAndCompanions_data()
{
    QTest::addColumn<bool>("openFirst");
    QTest::newRow("open connection") << true;
    QTest::newRow("never opened, stale companions") << false;
}

void DatabaseTest::closeAndDeleteRemovesFileAndCompanions()
{
    QFETCH(bool, openFirst);
    QTemporaryDir dir;
    const QString folder = dir.filePath(u"databases"_s);
    {
        // Leaves a valid vault on disk with its connection closed, so both rows start from an
        // existing file.
        DatabaseHelper earlier(folder, systemClock(), systemRandom());
        waitFor(earlier.addCategory(u"Casa"_s, testKey()));
    }
    DatabaseHelper db(folder, systemClock(), systemRandom());
    if (openFirst) {
        waitFor(db.addCategory(u"Banco"_s, testKey()));
        // Makes sure there really is a companion to remove while the connection is open; otherwise
        // the check after deletion would prove less.
        QVERIFY(QFile::exists(db.databasePath() + u"-wal"_s));
    } else {
        // Opening for writing is enough to create these empty files. The helper has not opened the
        // vault here, so deletion cannot count on SQLite tidying up when a connection closes.
        for (const QString& suffix : {u"-wal"_s, u"-shm"_s, u"-journal"_s}) {
            QFile stale(db.databasePath() + suffix);
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
    }

    ConsoleCapture console;
    waitFor(db.closeAndDeleteDatabase());
    // The whole folder is compared, so the vault and its companions must all be gone, and the
    // console must have stayed silent.
    QCOMPARE(filesOf(folder), QStringList());
    QCOMPARE(console.lines(), QStringList());

    // The next use creates a new, empty vault.
    QCOMPARE(waitFor(db.getAllCategories()).size(), 0);
    QCOMPARE(sqlite3(db.databasePath(), u"PRAGMA user_version;"_s), u"4"_s);
}

void DatabaseTest::closeAndDeleteFailureIsOnlyAConsoleLine()
{
    QTemporaryDir dir;
    DatabaseHelper db(dir.path(), systemClock(), systemRandom());
    // A folder in the file's place cannot be removed as a file.
    QVERIFY(QDir(dir.path()).mkpath(u"passwords.db/inside"_s));

    ConsoleCapture console;
    // The wait must end without an exception: the caller sees success, and the captured line is
    // the only sign of the failure.
    waitFor(db.closeAndDeleteDatabase());
    QCOMPARE(console.lines().size(), 1);
    QVERIFY(console.lines().first().startsWith(u"Error al eliminar el archivo de la base de datos: "_s));
}

void DatabaseTest::destroyingFinishesQueuedWork()
{
    QTemporaryDir dir;
    // Declared outside the scope of the helper so that the futures outlive it. Nothing waits on
    // them before the destructor runs.
    QList<QFuture<qint64>> pending;
    {
        DatabaseHelper db(dir.path(), systemClock(), systemRandom());
        for (int i = 0; i < 50; ++i)
            pending.append(db.addPassword({{u"site"_s, u"sitio %1"_s.arg(i)}}, testKey()));
    }
    QSet<qint64> ids;
    for (auto& future : pending) {
        // Must come before result(), which would itself wait and so hide a destructor that
        // returned too early.
        QVERIFY(future.isFinished());
        ids.insert(future.result());
    }
    // A set drops duplicates, so 50 means that each queued write got an id of its own.
    QCOMPARE(ids.size(), 50);
    QCOMPARE(sqlite3(QDir(dir.path()).filePath(u"passwords.db"_s), u"SELECT count(*) FROM passwords;"_s), u"50"_s);
}

void DatabaseTest::wipeAllData()
{
    TestContext ctx;
    ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsSetupComplete), true);
    ctx.preferences->setString(QString::fromLatin1(Prefs::kMasterSalt), u"c2FsdA=="_s);
    ctx.preferences->setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), 1);
    ctx.secureStore->values.insert(QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric), u"clave"_s);
    DatabaseHelper& db = ctx->database();
    waitFor(db.addPassword({{u"site"_s, u"correo"_s}}, testKey()));
    const QString folder = QFileInfo(db.databasePath()).path();
    QVERIFY(!filesOf(folder).isEmpty());

    ::waitFor(DataWipeService(ctx.context()).wipeAllData());

    QVERIFY(!ctx.preferences->contains(QString::fromLatin1(Prefs::kIsSetupComplete)));
    QVERIFY(!ctx.preferences->contains(QString::fromLatin1(Prefs::kMasterSalt)));
    QVERIFY(!ctx.preferences->contains(QString::fromLatin1(Prefs::kAutoLockMinutes)));
    QVERIFY(ctx.secureStore->values.isEmpty());
    // Must be checked before the reads below, because they create a new, empty vault in this
    // folder.
    QCOMPARE(filesOf(folder), QStringList());
    QCOMPARE(waitFor(db.getAllPasswords()).size(), 0);
    QCOMPARE(waitFor(db.getAllCategories()).size(), 0);

    // A second wipe, with no secret left, is no error.
    ::waitFor(DataWipeService(ctx.context()).wipeAllData());
}

void DatabaseTest::wipeStopsWhenPreferencesCannotBeCleared()
{
    TestContext ctx;
    ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsSetupComplete), true);
    ctx.secureStore->values.insert(QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric), u"clave"_s);
    waitFor(ctx->database().addPassword({{u"site"_s, u"correo"_s}}, testKey()));
    // Set only after the preferences are filled, since the setup above needs working writes. The
    // entry and the secret must both survive, so clearing the preferences has to come before the
    // other removals.
    ctx.preferences->failWrites = true;

    QVERIFY_THROWS_EXCEPTION(AppError, ::waitFor(DataWipeService(ctx.context()).wipeAllData()));
    QCOMPARE(waitFor(ctx->database().getAllPasswords()).size(), 1);
    QVERIFY(ctx.secureStore->values.contains(QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric)));
}

void DatabaseTest::wipeFailsAfterFileIsGoneWhenSecretStays()
{
    TestContext ctx;
    ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsSetupComplete), true);
    ctx.secureStore->values.insert(QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric), u"clave"_s);
    waitFor(ctx->database().addPassword({{u"site"_s, u"correo"_s}}, testKey()));
    // The wipe must still report failure, although the preferences and the vault are already gone
    // by then.
    ctx.secureStore->failRemovals = true;

    QVERIFY_THROWS_EXCEPTION(AppError, ::waitFor(DataWipeService(ctx.context()).wipeAllData()));
    QVERIFY(!ctx.preferences->contains(QString::fromLatin1(Prefs::kIsSetupComplete)));
    // Looks at the disk instead of reading entries, because a read would create the file again.
    QVERIFY(!QFile::exists(ctx->database().databasePath()));
}

QTEST_GUILESS_MAIN(DatabaseTest)
#include "database_test.moc"
