/*
 * Tests a preferences store that keeps its values in memory and writes each change through to an
 * INI file. The tests work from both ends: some prepare a file and read it through the store,
 * others change the store and then inspect the file's text, its permissions or a copy opened by a
 * second store. The last one makes saving impossible and checks that the caller gets an exception
 * and memory stays as it was.
 */
#include "platform/settings_preferences_store.h"
#include "protocol/errors.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Gives empty bytes when the file cannot be opened, the same as for an empty file.
QByteArray fileText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

class TestSettingsPreferencesStore : public QObject
{
    Q_OBJECT

private:
    // One folder serves the whole class, so each test picks its own file name to keep clear of
    // what the others wrote.
    QTemporaryDir m_dir;
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

private Q_SLOTS:
    // A file written by an earlier run: on disk every value is text, and the typed reads accept it.
    void readsTheThreeTypesFromDisk()
    {
        const QString file = path("earlier.ini");
        // The salt ends in "==", so a line has to be split at its first "=" only. The quotes
        // around the token belong to the file format and are not part of the value read back.
        QVERIFY(writeFile(file, "[General]\nis_setup_complete=true\nis_biometric_enabled=false\nauto_lock_minutes=15\n"
                                "master_salt=AAECAwQFBgcICQoLDA0ODw==\napi_token=\"AAAA:BBBB:CCCC\"\n"));
        const SettingsPreferencesStore store(file);
        QCOMPARE(store.getBool(u"is_setup_complete"_s), std::optional<bool>(true));
        QCOMPARE(store.getBool(u"is_biometric_enabled"_s), std::optional<bool>(false));
        QCOMPARE(store.getInt(u"auto_lock_minutes"_s), std::optional<int>(15));
        QCOMPARE(store.getString(u"master_salt"_s), std::optional<QString>(u"AAECAwQFBgcICQoLDA0ODw=="_s));
        QCOMPARE(store.getString(u"api_token"_s), std::optional<QString>(u"AAAA:BBBB:CCCC"_s));
        // A missing key and a value of the wrong type look alike to the caller: both give nullopt
        // instead of a default or an exception.
        QCOMPARE(store.getString(u"device_id"_s), std::nullopt);
        QCOMPARE(store.getBool(u"master_salt"_s), std::nullopt); // not a boolean
        QCOMPARE(store.getInt(u"master_salt"_s), std::nullopt);  // not an integer
    }

    void writesAreOnDiskAtOnce()
    {
        const QString file = path("written.ini");
        SettingsPreferencesStore store(file);
        store.setBool(u"is_setup_complete"_s, true);
        // Zero is a stored value like any other and must not be read back as "not set".
        store.setInt(u"auto_lock_minutes"_s, 0);
        store.setString(u"last_sync_timestamp"_s, u"2024-05-01T08:30:00.250Z"_s);
        // Holds what an INI file could lose or misread: outer spaces, a comma, a semicolon,
        // quotes, "@", "=" and characters outside ASCII.
        store.setString(u"note"_s, u" ñ, 😀; \"x\" @y=z "_s);

        // Read while the store is still alive, so a write put off until its destructor would fail
        // here.
        const QByteArray text = fileText(file);
        QVERIFY2(text.contains("is_setup_complete=true"), text.constData());
        QVERIFY2(text.contains("auto_lock_minutes=0"), text.constData());
        QVERIFY2(text.contains("last_sync_timestamp=2024-05-01T08:30:00.250Z"), text.constData());

        // Another process reading the file sees the same texts and types.
        QTemporaryDir elsewhere;
        // The copy has a path this process has not used yet, so nothing held in memory for the
        // first file can answer in its place.
        const QString copy = elsewhere.filePath(u"copy.ini"_s);
        QVERIFY(QFile::copy(file, copy));
        const SettingsPreferencesStore reloaded(copy);
        QCOMPARE(reloaded.getBool(u"is_setup_complete"_s), std::optional<bool>(true));
        QCOMPARE(reloaded.getInt(u"auto_lock_minutes"_s), std::optional<int>(0));
        QCOMPARE(reloaded.getString(u"last_sync_timestamp"_s), std::optional<QString>(u"2024-05-01T08:30:00.250Z"_s));
        QCOMPARE(reloaded.getString(u"note"_s), std::optional<QString>(u" ñ, 😀; \"x\" @y=z "_s));
    }

    // Loaded once: what happens to the file afterwards does not change what reads give.
    void readsComeFromMemory()
    {
        const QString file = path("memory.ini");
        QVERIFY(writeFile(file, "[General]\nauto_lock_minutes=5\n"));
        // The store must be built before the file is rewritten: it loads 5 here, and the later 30
        // must not show through.
        const SettingsPreferencesStore store(file);
        QVERIFY(writeFile(file, "[General]\nauto_lock_minutes=30\n"));
        QCOMPARE(store.getInt(u"auto_lock_minutes"_s), std::optional<int>(5));
        QVERIFY(QFile::remove(file));
        QCOMPARE(store.getInt(u"auto_lock_minutes"_s), std::optional<int>(5));
    }

    void clearEmptiesMemoryAndFile()
    {
        const QString file = path("clear.ini");
        SettingsPreferencesStore store(file);
        store.setString(u"master_salt"_s, u"AAECAwQFBgcICQoLDA0ODw=="_s);
        store.setBool(u"is_setup_complete"_s, true);
        // Removing one key is checked before clear(), while the other key is still there for
        // clear() to delete.
        store.remove(u"master_salt"_s);
        QVERIFY(!store.contains(u"master_salt"_s));
        QVERIFY(!fileText(file).contains("master_salt"));
        store.clear();
        QVERIFY(!store.contains(u"is_setup_complete"_s));
        QVERIFY(!fileText(file).contains("is_setup_complete"));

        QTemporaryDir elsewhere;
        const QString copy = elsewhere.filePath(u"copy.ini"_s);
        QVERIFY(QFile::copy(file, copy));
        QVERIFY(!SettingsPreferencesStore(copy).contains(u"is_setup_complete"_s));
    }

    // The settings allow guessing the master password offline: their folder is 0700 and the file
    // 0600 from the start, whatever the umask, through every write, and an earlier version's wider
    // file and folder are narrowed.
    void ownerOnlyWhateverTheUmask_data()
    {
        QTest::addColumn<bool>("earlier");
        QTest::newRow("new folder and file") << false;
        QTest::newRow("earlier, readable by all") << true;
    }
    void ownerOnlyWhateverTheUmask()
    {
        QFETCH(bool, earlier);
        // Under this umask, default creation modes would give 0755 for folders and 0644 for files,
        // so the checks below pass only if the store narrows them itself. The umask belongs to the
        // whole process, hence the restore at the end.
        const mode_t previous = ::umask(022);
        // The row's name becomes a parent folder, for example "new_folder_and_file", so the rows
        // do not share files. In the new case neither level exists and the store has to create
        // both.
        const QString folder =
            m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_')) + u"/VazuziZadaz"_s;
        const QString file = folder + u"/VazuziZadaz.conf"_s;
        if (earlier) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(writeFile(file, "[General]\nmaster_salt=AAECAwQFBgcICQoLDA0ODw==\n"));
            QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        }
        {
            SettingsPreferencesStore store(file);
            // Checked before the first write: construction alone must create or narrow both folder
            // and file.
            QCOMPARE(modeOf(folder), 0700);
            QCOMPARE(modeOf(file), 0600);
            store.setString(u"master_hash"_s, u"MA5dod8jop0+BArIHXysiE0b12gA832rFkgD2WlWsHk="_s);
            // Checked again after each change, because a save that puts a new file in place would
            // also bring new permissions.
            QCOMPARE(modeOf(file), 0600);
            store.clear();
            QCOMPARE(modeOf(file), 0600);
        }
        ::umask(previous);
    }

    // A write that cannot be saved throws and leaves the value that was there.
    void failedWriteThrowsAndKeepsTheOldValue()
    {
        // A regular file stands where the folder should be, so creating the folder fails even for
        // root, whom permission bits would not stop.
        const QString blocker = path("not-a-folder");
        QVERIFY(writeFile(blocker, "x"));
        // Construction is expected to succeed even here; the error appears with the first change.
        SettingsPreferencesStore store(blocker + u"/prefs.ini"_s);
        QVERIFY_THROWS_EXCEPTION(AppError, store.setInt(u"auto_lock_minutes"_s, 10));
        // There was no earlier value, so keeping the old state means the key is still absent.
        QVERIFY(!store.contains(u"auto_lock_minutes"_s));
        QVERIFY_THROWS_EXCEPTION(AppError, store.clear());
    }
};

QTEST_GUILESS_MAIN(TestSettingsPreferencesStore)
#include "tst_settings_preferences_store.moc"
