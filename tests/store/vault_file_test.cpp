// The vault file on disk: the file, its companions and its folders are owner-only from their first
// byte whatever the umask, ones left open by an earlier version are narrowed, and a file that is not
// one to open is refused without a byte of it changed or a file added beside it.
#include "store_test_util.h"

#include "device/data_wipe_service.h"
#include "store/vault_file_error.h"
#include "test_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

const QString kFileName = u"passwords.db"_s;

bool setMode(const QString& path, int mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

QStringList filesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray sha256(const QString& path)
{
    return QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex();
}

QVariantMap entry(const QString& site)
{
    return {{u"site"_s, site}, {u"username"_s, u"ana"_s}, {u"password"_s, u"clave"_s}};
}

// The bytes of a vault this version wrote, holding `entries` entries, with its log folded in.
QByteArray vaultBytes(int entries)
{
    QTemporaryDir dir;
    {
        DatabaseHelper db(dir.path(), systemClock(), systemRandom());
        waitFor(db.addCategory(u"Trabajo"_s, testKey()));
        QList<QFuture<qint64>> adds;
        for (int i = 0; i < entries; ++i)
            adds.append(db.addPassword(entry(u"sitio %1"_s.arg(i)), testKey()));
        for (auto& add : adds)
            waitFor(add);
    }
    return readFile(QDir(dir.path()).filePath(kFileName));
}

// The bytes of the file the sqlite3 command leaves after running `sql` on a new database, after
// `prepare` ran on it first (a file made by this version, for instance).
QByteArray sqliteBytes(const QString& sql, const QByteArray& prepare = {})
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(kFileName);
    if (!prepare.isEmpty() && !writeFile(path, prepare))
        return {};
    sqlite3(path, sql);
    return readFile(path);
}

// A file and its log as a process that was killed left them: the log holds commits not yet
// copied into the file. `sql` runs on a connection that never folds its log in.
std::pair<QByteArray, QByteArray> withPendingLog(const QStringList& statements)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(kFileName);
    std::pair<QByteArray, QByteArray> files;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"pending-log"_s);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            for (const QString& sql :
                 QStringList{u"PRAGMA journal_mode=WAL"_s, u"PRAGMA wal_autocheckpoint=0"_s} + statements) {
                if (!query.exec(sql))
                    qWarning() << sql << query.lastError().text();
            }
            files = {readFile(path), readFile(path + u"-wal"_s)};
        }
    }
    QSqlDatabase::removeDatabase(u"pending-log"_s);
    return files;
}

QString kindName(VaultFileError::Kind kind)
{
    switch (kind) {
    case VaultFileError::Kind::Unreadable:
        return u"unreadable"_s;
    case VaultFileError::Kind::Foreign:
        return u"foreign"_s;
    case VaultFileError::Kind::Newer:
        return u"newer"_s;
    }
    return u"?"_s;
}

// How a use of the vault ended: "refused: " and the kind of refusal, "done", or the failure.
template <typename T> QString outcomeOf(QFuture<T> future, QString* message = nullptr)
{
    try {
        waitFor(std::move(future));
    } catch (const VaultFileError& error) {
        if (message)
            *message = error.message();
        return u"refused: "_s + kindName(error.kind());
    } catch (const std::exception& error) {
        return u"failed: "_s + QString::fromUtf8(error.what());
    }
    return u"done"_s;
}

QString refused(VaultFileError::Kind kind)
{
    return u"refused: "_s + kindName(kind);
}

const QStringList kOurTables = {u"categories"_s, u"passwords"_s, u"sync_state"_s, u"vault_key"_s};

// Turns a vault of this version into one as version 3 wrote it: no one-time code secrets.
const QString kBackToVersion3 = u"ALTER TABLE passwords DROP COLUMN totp; PRAGMA user_version = 3;"_s;
// Turns a vault of this version into one as version 2 wrote it: no key record either.
const QString kBackToVersion2 = u"ALTER TABLE passwords DROP COLUMN totp; DROP TABLE vault_key; "
                                "PRAGMA user_version = 2;"_s;
// Turns a vault of this version into one as version 1 wrote it: no change counter either.
const QString kBackToVersion1 =
    u"ALTER TABLE passwords DROP COLUMN totp; "
    "DROP TABLE vault_key; DROP INDEX categories_by_change; DROP INDEX passwords_by_change; "
    "ALTER TABLE categories DROP COLUMN change_seq; "
    "ALTER TABLE passwords DROP COLUMN change_seq; DROP TABLE sync_state; "
    "PRAGMA user_version = 1;"_s;

QStringList tablesOf(const QString& path)
{
    return sqlite3(path, u"SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' "
                         "ORDER BY name;"_s)
        .split(u'\n');
}

} // namespace

Q_DECLARE_METATYPE(VaultFileError::Kind)

class VaultFileTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void ownerOnlyThroughTheFileLife();
    void companionsTakeTheFileMode();
    void widerFilesAndFoldersAreNarrowed();
    void sharedFoldersAndLinksAreLeftAlone();
    void refusesWithoutChangingTheFile_data();
    void refusesWithoutChangingTheFile();
    void opensOnceTheFileIsReplaced();
    void opensAcceptedFiles_data();
    void opensAcceptedFiles();
    void wipeDeletesARefusedFile();
};

void VaultFileTest::initTestCase()
{
    // The umask most systems start a session with: new files 0644 and folders 0755 unless the
    // program says otherwise.
    ::umask(022);
}

void VaultFileTest::ownerOnlyThroughTheFileLife()
{
    QTemporaryDir dir;
    const QString appFolder = dir.filePath(u"share/vazuzi"_s);
    const QString folder = appFolder + u"/databases"_s;
    DatabaseHelper db(folder, systemClock(), systemRandom());
    const QString path = db.databasePath();

    waitFor(db.open());
    for (const QString& created : {dir.filePath(u"share"_s), appFolder, folder})
        QCOMPARE(modeOf(created), 0700);
    QCOMPARE(modeOf(path), 0600);

    waitFor(db.addCategory(u"Trabajo"_s, testKey()));
    QVERIFY(QFile::exists(path + u"-wal"_s));
    QVERIFY(QFile::exists(path + u"-shm"_s));
    for (const QString& name : filesOf(folder))
        QVERIFY2(modeOf(QDir(folder).filePath(name)) == 0600, qPrintable(name));

    waitFor(db.closeAndDeleteDatabase());
    waitFor(db.addPassword(entry(u"correo"_s), testKey()));
    QCOMPARE(filesOf(folder), (QStringList{kFileName, kFileName + u"-shm"_s, kFileName + u"-wal"_s}));
    for (const QString& name : filesOf(folder))
        QVERIFY2(modeOf(QDir(folder).filePath(name)) == 0600, qPrintable(name));
    QCOMPARE(modeOf(folder), 0700);
}

void VaultFileTest::companionsTakeTheFileMode()
{
    // The vault never keeps a rollback journal for long; one kept on purpose shows the mode SQLite
    // gives it.
    QTemporaryDir dir;
    {
        DatabaseHelper db(dir.path(), systemClock(), systemRandom());
        waitFor(db.addCategory(u"Trabajo"_s, testKey()));
    }
    const QString path = QDir(dir.path()).filePath(kFileName);
    sqlite3(path, u"PRAGMA journal_mode=PERSIST; UPDATE categories SET name = name || '';"_s);
    QVERIFY(QFile::exists(path + u"-journal"_s));
    QCOMPARE(modeOf(path + u"-journal"_s), 0600);
}

void VaultFileTest::widerFilesAndFoldersAreNarrowed()
{
    QTemporaryDir dir;
    const QString appFolder = dir.filePath(u"vazuzi"_s);
    const QString folder = appFolder + u"/databases"_s;
    // An earlier version's vault in use by another connection: its log and index are there.
    DatabaseHelper earlier(folder, systemClock(), systemRandom());
    waitFor(earlier.addCategory(u"Trabajo"_s, testKey()));
    const QString path = earlier.databasePath();
    QVERIFY(writeFile(path + u"-journal"_s, {})); // a journal left empty, as SQLite may leave one
    for (const QString& folderPath : {appFolder, folder})
        QVERIFY(setMode(folderPath, 0755));
    const QStringList files = filesOf(folder);
    QCOMPARE(files.size(), 4);
    for (const QString& name : files)
        QVERIFY(setMode(QDir(folder).filePath(name), 0644));

    DatabaseHelper db(folder, systemClock(), systemRandom());
    waitFor(db.open());
    QCOMPARE(modeOf(appFolder), 0700);
    QCOMPARE(modeOf(folder), 0700);
    for (const QString& name : files)
        QVERIFY2(modeOf(QDir(folder).filePath(name)) == 0600, qPrintable(name));
    QCOMPARE(waitFor(db.getAllCategories()).size(), 1);
}

void VaultFileTest::sharedFoldersAndLinksAreLeftAlone()
{
    QTemporaryDir dir;
    // A folder open to everyone on purpose, as /tmp is, above the vault's folder.
    const QString shared = dir.filePath(u"shared"_s);
    QVERIFY(QDir().mkpath(shared));
    QVERIFY(setMode(shared, 01777));
    const QString folder = shared + u"/databases"_s;
    {
        DatabaseHelper earlier(folder, systemClock(), systemRandom());
        waitFor(earlier.addCategory(u"Trabajo"_s, testKey()));
    }
    // A companion that is a link to a file elsewhere: the file it points at is not the vault's.
    const QString outside = dir.filePath(u"outside"_s);
    QVERIFY(writeFile(outside, {}));
    QVERIFY(setMode(outside, 0644));
    const QString journal = QDir(folder).filePath(kFileName + u"-journal"_s);
    QVERIFY(QFile::link(outside, journal));
    // The vault's folder reached through a link to a folder open to others.
    const QString linkedTarget = dir.filePath(u"target"_s);
    QVERIFY(QDir().mkpath(linkedTarget));
    QVERIFY(setMode(linkedTarget, 0755));
    const QString linkedFolder = dir.filePath(u"linked"_s);
    QVERIFY(QFile::link(linkedTarget, linkedFolder));

    DatabaseHelper db(folder, systemClock(), systemRandom());
    waitFor(db.open());
    QCOMPARE(modeOf(shared), 01777);
    QCOMPARE(modeOf(folder), 0700);
    QCOMPARE(modeOf(outside), 0644);
    QVERIFY(QFileInfo(journal).isSymLink());

    DatabaseHelper throughLink(linkedFolder, systemClock(), systemRandom());
    waitFor(throughLink.open());
    QCOMPARE(modeOf(linkedTarget), 0755);
    QCOMPARE(modeOf(QDir(linkedTarget).filePath(kFileName)), 0600);
}

void VaultFileTest::refusesWithoutChangingTheFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("pendingLog"); // the log beside the file; empty: none
    QTest::addColumn<VaultFileError::Kind>("kind");

    using Kind = VaultFileError::Kind;
    const QByteArray vault = vaultBytes(300);
    QVERIFY(vault.size() > 16 * 4096);

    QByteArray random(8192, Qt::Uninitialized);
    QRandomGenerator generator(20240501);
    generator.fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    QTest::newRow("random bytes") << random << QByteArray() << Kind::Unreadable;
    QTest::newRow("header cut short") << vault.left(60) << QByteArray() << Kind::Unreadable;
    QTest::newRow("cut in the middle of a page")
        << vault.left(vault.size() / 2 + 1000) << QByteArray() << Kind::Unreadable;
    QTest::newRow("cut at a page boundary") << vault.left(8 * 4096) << QByteArray() << Kind::Unreadable;
    QTest::newRow("damaged magic") << QByteArray(vault).replace(0, 6, "Sqlite") << QByteArray() << Kind::Unreadable;
    // A page size of 3 bytes does not exist.
    QTest::newRow("damaged page size") << QByteArray(vault).replace(16, 2, QByteArray::fromHex("0003")) << QByteArray()
                                       << Kind::Unreadable;
    QTest::newRow("damaged page") << QByteArray(vault).replace(5 * 4096, 200, QByteArray(200, '\xff')) << QByteArray()
                                  << Kind::Unreadable;

    QTest::newRow("another program's database")
        << sqliteBytes(u"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES "
                       "('hola');"_s)
        << QByteArray() << Kind::Foreign;
    QTest::newRow("another program's database, with a log")
        << sqliteBytes(u"PRAGMA journal_mode=WAL; CREATE TABLE notes (body TEXT);"_s) << QByteArray() << Kind::Foreign;
    QTest::newRow("tables named like ours")
        << sqliteBytes(u"CREATE TABLE categories (id INTEGER PRIMARY KEY, label TEXT); "
                       "CREATE TABLE passwords (id INTEGER PRIMARY KEY, secret BLOB);"_s)
        << QByteArray() << Kind::Foreign;
    QTest::newRow("our tables and another")
        << sqliteBytes(u"CREATE TABLE notes (body TEXT);"_s, vault) << QByteArray() << Kind::Foreign;
    QTest::newRow("one of our tables") << sqliteBytes(u"PRAGMA user_version = 0; DROP TABLE passwords;"_s, vault)
                                       << QByteArray() << Kind::Foreign;
    QTest::newRow("our version without our tables")
        << sqliteBytes(u"PRAGMA user_version = 1; CREATE TABLE notes (body TEXT);"_s) << QByteArray() << Kind::Foreign;
    QTest::newRow("our version and nothing else")
        << sqliteBytes(u"PRAGMA user_version = 1;"_s) << QByteArray() << Kind::Foreign;
    const auto [foreign, foreignLog] = withPendingLog({u"CREATE TABLE notes (body TEXT)"_s});
    QVERIFY(!foreignLog.isEmpty());
    QTest::newRow("another program's database, log pending") << foreign << foreignLog << Kind::Foreign;

    QTest::newRow("newer version") << sqliteBytes(u"PRAGMA user_version = 5;"_s, vault) << QByteArray() << Kind::Newer;
    // A later version that added a table and a column of its own is still refused, not relabelled.
    QTest::newRow("newer version with more in it")
        << sqliteBytes(u"CREATE TABLE passkeys (id INTEGER PRIMARY KEY); ALTER TABLE passwords ADD COLUMN extra TEXT; "
                       "PRAGMA user_version = 5;"_s,
                       vault)
        << QByteArray() << Kind::Newer;
    QTest::newRow("this version without its one-time code column")
        << sqliteBytes(u"ALTER TABLE passwords DROP COLUMN totp;"_s, vault) << QByteArray() << Kind::Foreign;
    QTest::newRow("this version without its counter")
        << sqliteBytes(u"DROP TABLE sync_state;"_s, vault) << QByteArray() << Kind::Foreign;
    QTest::newRow("this version without its key record")
        << sqliteBytes(u"DROP TABLE vault_key;"_s, vault) << QByteArray() << Kind::Foreign;
    QTest::newRow("much newer version") << sqliteBytes(u"PRAGMA user_version = 40;"_s, vault) << QByteArray()
                                        << Kind::Newer;
}

void VaultFileTest::refusesWithoutChangingTheFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, pendingLog);
    QFETCH(VaultFileError::Kind, kind);
    QVERIFY(!content.isEmpty());

    QTemporaryDir dir;
    const QString folder = dir.filePath(u"databases"_s);
    QVERIFY(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(kFileName);
    QVERIFY(writeFile(path, content));
    QVERIFY(setMode(path, 0644));
    QStringList files{kFileName};
    if (!pendingLog.isEmpty()) {
        QVERIFY(writeFile(path + u"-wal"_s, pendingLog));
        files.append(kFileName + u"-wal"_s);
    }
    const QByteArray before = sha256(path);

    DatabaseHelper db(folder, systemClock(), systemRandom());
    QString message;
    QCOMPARE(outcomeOf(db.open(), &message), refused(kind));
    QVERIFY(message.endsWith(u"o se ha modificado."_s));
    // Every later use meets the same refusal, writes queued together included.
    QCOMPARE(outcomeOf(db.getAllPasswords()), refused(kind));
    auto firstAdd = db.addPassword(entry(u"correo"_s), testKey());
    auto secondAdd = db.addCategory(u"Trabajo"_s, testKey());
    QCOMPARE(outcomeOf(firstAdd), refused(kind));
    QCOMPARE(outcomeOf(secondAdd), refused(kind));
    QCOMPARE(outcomeOf(db.getPasswordChangesSince(QString())), refused(kind));

    QCOMPARE(sha256(path), before);
    QCOMPARE(modeOf(path), 0644);
    QCOMPARE(filesOf(folder), files);
    if (!pendingLog.isEmpty())
        QCOMPARE(readFile(path + u"-wal"_s), pendingLog);
}

void VaultFileTest::opensOnceTheFileIsReplaced()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(u"databases"_s);
    QVERIFY(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(kFileName);
    QVERIFY(writeFile(path, QByteArray(4096, 'x')));

    DatabaseHelper db(folder, systemClock(), systemRandom());
    QCOMPARE(outcomeOf(db.getAllPasswords()), refused(VaultFileError::Kind::Unreadable));
    QVERIFY(writeFile(path, vaultBytes(3)));
    QCOMPARE(waitFor(db.getAllPasswords()).size(), 3);
    QCOMPARE(waitFor(db.getAllCategories()).size(), 1);
}

void VaultFileTest::opensAcceptedFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("pendingLog");
    QTest::addColumn<int>("entries");

    const QByteArray vault = vaultBytes(2);
    QTest::newRow("this version") << vault << QByteArray() << 2;
    QTest::newRow("version 3") << sqliteBytes(kBackToVersion3, vault) << QByteArray() << 2;
    QTest::newRow("version 2") << sqliteBytes(kBackToVersion2, vault) << QByteArray() << 2;
    QTest::newRow("version 1") << sqliteBytes(kBackToVersion1, vault) << QByteArray() << 2;
    QTest::newRow("from before versions")
        << sqliteBytes(kBackToVersion1 + u" PRAGMA user_version = 0;"_s, vault) << QByteArray() << 2;
    QTest::newRow("earlier version with a rollback journal")
        << sqliteBytes(u"PRAGMA journal_mode=DELETE; "_s + kBackToVersion1 + u" PRAGMA user_version = 0;"_s, vault)
        << QByteArray() << 2;
    QTest::newRow("empty file") << QByteArray() << QByteArray() << 0;
    QTest::newRow("database with nothing in it") << sqliteBytes(u"PRAGMA journal_mode=WAL;"_s) << QByteArray() << 0;

    // A process killed before its log was folded in: the schema and the entry are in the log only.
    QTemporaryDir source;
    {
        DatabaseHelper db(source.path(), systemClock(), systemRandom());
        waitFor(db.addPassword(entry(u"correo"_s), testKey()));
        const QString path = db.databasePath();
        QTest::newRow("this version, log pending") << readFile(path) << readFile(path + u"-wal"_s) << 1;
    }
}

void VaultFileTest::opensAcceptedFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, pendingLog);
    QFETCH(int, entries);

    QTemporaryDir dir;
    const QString folder = dir.filePath(u"databases"_s);
    QVERIFY(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(kFileName);
    QVERIFY(writeFile(path, content));
    if (!pendingLog.isEmpty())
        QVERIFY(writeFile(path + u"-wal"_s, pendingLog));

    DatabaseHelper db(folder, systemClock(), systemRandom());
    waitFor(db.open());
    QCOMPARE(waitFor(db.getAllPasswords()).size(), entries);
    waitFor(db.addPassword(entry(u"nuevo"_s), testKey()));
    QCOMPARE(waitFor(db.getAllPasswords()).size(), entries + 1);
    QCOMPARE(sqlite3(path, u"PRAGMA user_version;"_s), u"4"_s);
    QCOMPARE(sqlite3(path, u"PRAGMA journal_mode;"_s), u"wal"_s);
    // None of them has reached a server from this file's counter: all go at the next run.
    QCOMPARE(waitFor(db.getUnsentChanges(100)).passwordChanges.size(), entries + 1);
    QCOMPARE(tablesOf(path), kOurTables);
    QCOMPARE(modeOf(path), 0600);
}

void VaultFileTest::wipeDeletesARefusedFile()
{
    TestContext ctx;
    DatabaseHelper& db = ctx->database();
    const QString folder = QFileInfo(db.databasePath()).path();
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(db.databasePath(), sqliteBytes(u"CREATE TABLE notes (body TEXT);"_s)));
    QCOMPARE(outcomeOf(db.open()), refused(VaultFileError::Kind::Foreign));

    // Closing the vault and starting again is the user's own choice: the file goes all the same.
    ::waitFor(DataWipeService(ctx.context()).wipeAllData());
    QCOMPARE(filesOf(folder), QStringList());
    waitFor(db.open());
    QCOMPARE(tablesOf(db.databasePath()), kOurTables);
}

QTEST_GUILESS_MAIN(VaultFileTest)
#include "vault_file_test.moc"
