#include "cloud_test_helpers.h"
#include "settings_test_helpers.h"

#include "platform/settings_preferences_store.h"
#include "screens/login_screen.h"
#include "screens/welcome_screen.h"
#include "shell/auto_lock_service.h"
#include "test_files.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace SettingsTest;

namespace {

// The TLS exchange with the local cloud must fit well inside the request limit on a loaded machine.
constexpr double kTimeScale = 0.02;
const QString kMaster = u"Una clave Maestra 2024!"_s;

} // namespace

// What a person's vault leaves on disk is theirs alone: the settings (salt, verification hash,
// encrypted token), the vault file and its companions, and the folders holding them, from setup
// through a synchronisation, a wipe and a second setup — with the usual umask of 022.
class TstVaultFileModes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { m_umask = ::umask(022); }
    void cleanupTestCase() { ::umask(m_umask); }
    void ownerOnlyThroughSetupSyncWipeAndSetup();

private:
    // Every file and folder the vault has, each with the mode it must have.
    void verifyModes(const QString& step)
    {
        const QString databases = m_databaseFolder;
        QList<std::pair<QString, int>> expected{{m_configFolder, 0700}, {m_configFile, 0600}, {databases, 0700}};
        for (const QString& suffix : {QString(), u"-wal"_s, u"-shm"_s, u"-journal"_s}) {
            const QString file = databases + u"/passwords.db"_s + suffix;
            if (QFileInfo::exists(file))
                expected.append({file, 0600});
        }
        QVERIFY2(QFileInfo::exists(databases + u"/passwords.db"_s), qPrintable(step));
        for (const auto& [path, mode] : expected)
            QVERIFY2(modeOf(path) == mode,
                     qPrintable(step + u": "_s + path + u" has mode "_s + QString::number(modeOf(path), 8)));
    }

    void setUp(ScreenHarness& h)
    {
        h.window.showFirstPage(new WelcomeScreen(h.ui()));
        h.click(h.find(u"createVaultButton"_s));
        QVERIFY(h.waitForPage(u"setupScreen"_s));
        h.type(h.find(u"masterPasswordInput"_s), kMaster);
        h.type(h.find(u"confirmPasswordInput"_s), kMaster);
        h.click(h.find(u"saveButton"_s));
        QVERIFY(h.waitForPage(u"homePage"_s));
        // The home page creates the vault file with its first load.
        QTRY_VERIFY(QFileInfo::exists(m_databaseFolder + u"/passwords.db"_s));
        QTRY_VERIFY(!h.find(u"loadingIndicator"_s)->isVisible());
    }

    mode_t m_umask = 022;
    QTemporaryDir m_home;
    QString m_configFolder = m_home.filePath(u"config/VazuziZadaz"_s);
    QString m_configFile = m_configFolder + u"/VazuziZadaz.conf"_s;
    QString m_databaseFolder;
    HttpsPeer m_peer;
};

void TstVaultFileModes::ownerOnlyThroughSetupSyncWipeAndSetup()
{
    const auto adjust = [this](AppContext::Services& services) {
        m_peer.contextAdjuster()(services);
        services.preferences = std::make_unique<SettingsPreferencesStore>(m_configFile);
    };
    ScreenHarness h(kTimeScale, adjust);
    m_databaseFolder = QFileInfo(h.ctx->database().databasePath()).absolutePath();
    PreferencesStore& preferences = h.ctx->preferences();

    setUp(h);
    verifyModes(u"after setup"_s);

    // Connect the vault (the token stored as the token dialog stores it), unlock again, and let the
    // automatic synchronisation bring an entry from the cloud.
    const QByteArray salt = *decodeBase64Strict(*preferences.getString(QString::fromLatin1(Prefs::kMasterSalt)));
    const VaultKey key = CryptoService::deriveKeyBlocking(kMaster, salt);
    preferences.setString(QString::fromLatin1(Prefs::kApiToken), CryptoService().encrypt(u"tok"_s, key));
    m_peer.reply = CloudTest::reply(
        200, CloudTest::syncReply(u"2024-05-02T10:00:00.000000Z"_s,
                                  {CloudTest::serverEntry(key, u"0b7f4c1e-1111-4222-8333-444455556666"_s, u"Nube"_s)}));
    ConsoleCapture console;
    h.window.autoLock().lockNow();
    QVERIFY(h.waitForPage(u"loginScreen"_s));
    h.type(h.find(u"masterPasswordInput"_s), kMaster);
    QTest::keyClick(h.find(u"masterPasswordInput"_s), Qt::Key_Return);
    QVERIFY(h.waitForPage(u"homePage"_s));
    QTRY_VERIFY2(m_peer.requests.size() == 1, qPrintable(console.lines().join(u'\n') + h.notices.join(u'\n')));
    QTRY_COMPARE(preferences.getString(QString::fromLatin1(Prefs::kLastSyncTimestamp)),
                 std::optional<QString>(u"2024-05-02T10:00:00.000000Z"_s));
    QTRY_COMPARE(h.shownSites(), QStringList{u"Nube"_s});
    verifyModes(u"after a synchronisation"_s);

    // Close the vault, which erases it, and create a new one.
    h.click(h.find(u"settingsButton"_s));
    QVERIFY(h.waitForPage(u"settingsScreen"_s));
    h.click(tile(h, u"closeVaultTile"_s));
    QVERIFY(dialogIs(h, u"closeVaultDialog"_s));
    h.click(h.find(u"confirmButton"_s));
    QVERIFY(h.waitForPage(u"welcomeScreen"_s));
    QVERIFY(!QFileInfo::exists(m_databaseFolder + u"/passwords.db"_s));
    setUp(h);
    verifyModes(u"after a wipe and a second setup"_s);
}

QTEST_MAIN(TstVaultFileModes)
#include "tst_vault_file_modes.moc"
