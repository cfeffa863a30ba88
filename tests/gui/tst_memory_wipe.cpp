/*
 * Drives one long session in the real window (unlock, view, edit, add, import, export), then locks
 * it and scans the process's own memory. Every text that must not survive comes from a marker,
 * which the test turns into a string with reveal just before use and wipes straight after, so that
 * a later hit points at the application and not at the test. The same marker list goes to the
 * scanner at the end. The steps build on one another: the row counts that are waited for (3, 4, 5)
 * follow from the entries added so far.
 */
#include "settings_test_helpers.h"

#include "crypto/crypto_service.h"
#include "crypto/secure_memory.h"
#include "memory_scan.h"
#include "screens/login_screen.h"
#include "shell/auto_lock_service.h"

#include <QDir>
#include <QFile>
#include <QThreadPool>

using namespace Qt::StringLiterals;
using namespace SettingsTest;

namespace {

// Waits until every page, dialog and worker job the lock let go of has been freed.
void drain()
{
    // One round is not enough: a job that ends in waitForDone can post a result to this thread,
    // and handling that result can schedule further deletions. DeferredDelete is sent explicitly
    // because processEvents alone does not promise to run it at this loop level.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(20);
    }
}

} // namespace

// What a lock leaves in the process: no password, user name or master password in clear anywhere in
// its memory, freed memory included.
class TstMemoryWipe : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lockLeavesNoSecretInMemory();
};

void TstMemoryWipe::lockLeavesNoSecretInMemory()
{
    // The order matters, since entries are looked up by position: 0 is the master password, then
    // user name and password alternate, so entry i has its user name at 1 + 2i and its password at
    // 2 + 2i. For i = 2 that is 5 and 6.
    QList<MemoryMarker> markers{makeMarker(u"master password"_s)};
    for (int i = 0; i < 3; ++i) {
        markers.append(makeMarker(u"user name %1"_s.arg(i)));
        markers.append(makeMarker(u"password %1"_s.arg(i)));
    }
    const MemoryMarker typedUser = makeMarker(u"typed user name"_s);
    const MemoryMarker typedPassword = makeMarker(u"typed password"_s);
    const MemoryMarker importedUser = makeMarker(u"imported user name"_s);
    const MemoryMarker importedPassword = makeMarker(u"imported password"_s);
    const MemoryMarker importedNote = makeMarker(u"imported note"_s);
    // The named markers go into the list as well; one left out here would be used in the session
    // but not searched for.
    markers << typedUser << typedPassword << importedUser << importedPassword << importedNote;

    ScreenHarness h(0.01);
    h.ctx.authenticator->verifies = true;
    const QString exportPath = QDir(h.ctx.folder()).filePath(u"export.csv"_s);
    // Queued now, used by the export near the end, which asks for a place to save.
    h.ctx.fileDialogs->saveAnswers.push_back(exportPath);

    // A vault of three entries with that master password.
    const QByteArray salt = CryptoService().generateSalt();
    QString master = reveal(markers[0]);
    // The login screen repeats this derivation from the typed password and the stored salt, so the
    // salt and the hash saved below must come from this same key.
    VaultKey key = CryptoService::deriveKeyBlocking(master, salt);
    wipeText(master);
    h.ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsSetupComplete), true);
    h.ctx.preferences->setString(QString::fromLatin1(Prefs::kMasterSalt), QString::fromLatin1(salt.toBase64()));
    h.ctx.preferences->setString(QString::fromLatin1(Prefs::kMasterHash),
                                 QString::fromLatin1(CryptoService::hashKeyForVerification(key).toBase64()));
    for (int i = 0; i < 3; ++i) {
        QString username = reveal(markers[1 + 2 * i]);
        QString password = reveal(markers[2 + 2 * i]);
        h.addEntry(key, {{u"site"_s, u"sitio%1.es"_s.arg(i)}, {u"username"_s, username}, {u"password"_s, password}});
        wipeText(username);
        wipeText(password);
    }
    // Drops the test's own key; from here on the application has to derive it again from what is
    // typed.
    key.reset();

    // Unlock by typing the master password.
    h.window.showFirstPage(new LoginScreen(h.ui()));
    // Revealed a second time because the first copy has already been wiped.
    master = reveal(markers[0]);
    h.type(h.find(u"masterPasswordInput"_s), master);
    wipeText(master);
    QTest::keyClick(h.find(u"masterPasswordInput"_s), Qt::Key_Return);
    QVERIFY(h.waitForPage(u"homePage"_s));
    QTRY_COMPARE(h.shownSites().size(), 3);

    // Look at an entry with its password shown, then open another one for editing and leave it.
    h.clickRow(0);
    QVERIFY(dialogIs(h, u"passwordDetailsDialog"_s));
    h.click(h.find(u"togglePasswordButton"_s));
    // Lets the event loop run, so that the field is really repainted with the password in clear
    // before the dialog closes.
    QTest::qWait(30);
    h.click(h.find(u"closeButton"_s));
    QVERIFY(noDialog(h));
    h.clickRow(1);
    QVERIFY(dialogIs(h, u"passwordDetailsDialog"_s));
    h.click(h.find(u"editButton"_s));
    QVERIFY(dialogIs(h, u"passwordFormDialog"_s));
    h.click(h.find(u"togglePasswordButton"_s));
    QTest::qWait(30);
    h.click(h.find(u"cancelButton"_s));
    QVERIFY(noDialog(h));

    // Add one through the form.
    h.click(h.find(u"addButton"_s));
    QVERIFY(QTest::qWaitFor([&] { return h.find(u"newPasswordAction"_s) != nullptr; }, 10000));
    h.click(h.find(u"newPasswordAction"_s));
    QVERIFY(dialogIs(h, u"passwordFormDialog"_s));
    h.type(h.find(u"siteInput"_s), u"nuevo.es"_s);
    QString typed = reveal(typedUser);
    h.type(h.find(u"usernameInput"_s), typed);
    wipeText(typed);
    typed = reveal(typedPassword);
    h.type(h.find(u"passwordInput"_s), typed);
    wipeText(typed);
    h.click(h.find(u"saveButton"_s));
    QVERIFY(noDialog(h));
    QTRY_COMPARE(h.shownSites().size(), 4);

    // Import another manager's export: its preview is cancelled once, then carried out. One row is
    // an entry the vault has (a duplicate), one a secure note that is left out.
    h.click(h.find(u"settingsButton"_s));
    QVERIFY(h.waitForPage(u"settingsScreen"_s));
    {
        QString user = reveal(importedUser);
        QString password = reveal(importedPassword);
        QString note = reveal(importedNote);
        QString vaultUser = reveal(markers[1]);
        QString vaultPassword = reveal(markers[2]);
        // The five-argument arg() replaces all places in one pass, so a marker that happened to
        // contain a percent sign and a digit would not be substituted again. The second login row
        // repeats site, user name and password of entry 0, which makes it the duplicate.
        QString text = (u"folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,"
                        u"login_password,login_totp\n"
                        u"Correo,,login,importado.es,\"%3\",,0,https://importado.es,%1,%2,\n"
                        u",,login,sitio0.es,,,0,,%4,%5,\n"
                        u",,note,nota,,,,,%1,%2,\n"_s)
                           .arg(user, password, note, vaultUser, vaultPassword);
        QByteArray csv = text.toUtf8();
        wipeText(text);
        for (QString* text : {&user, &password, &note, &vaultUser, &vaultPassword})
            wipeText(*text);
        const QString importPath = QDir(h.ctx.folder()).filePath(u"bitwarden.csv"_s);
        // Unbuffered keeps QFile from holding a copy of the clear text in a write buffer of its
        // own.
        QFile file(importPath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write(csv) == csv.size());
        file.close();
        secureWipe(csv);
        // The same path twice, one for each press of the select button: the first preview is
        // cancelled, the second confirmed.
        h.ctx.fileDialogs->openAnswers = {importPath, importPath};
    }
    // Looks the widget up anew in each round, since it may not exist yet when the wait begins.
    // Gives null after 30 s, which makes the surrounding QVERIFY fail.
    const auto shown = [&h](const QString& name) {
        QWidget* widget = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                widget = h.find(name);
                return widget && widget->isVisible();
            },
            30000);
        return widget && widget->isVisible() ? widget : nullptr;
    };
    h.click(tile(h, u"importTile"_s));
    QVERIFY(h.waitForPage(u"importScreen"_s));
    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(shown(u"cancelImportButton"_s));
    h.click(h.find(u"cancelImportButton"_s));
    QVERIFY(shown(u"selectFileButton"_s));
    h.click(h.find(u"selectFileButton"_s));
    QVERIFY(shown(u"confirmImportButton"_s));
    h.click(h.find(u"confirmImportButton"_s));
    QVERIFY(shown(u"backToSettingsButton"_s));
    h.click(h.find(u"backToSettingsButton"_s));
    QVERIFY(h.waitForPage(u"settingsScreen"_s));

    // Export the vault, then lock.
    h.click(tile(h, u"exportTile"_s));
    QVERIFY(dialogIs(h, u"exportWarningDialog"_s));
    h.click(h.find(u"confirmButton"_s));
    QTRY_VERIFY(h.notices.contains(u"Bóveda exportada con éxito."_s));
    QVERIFY(QFile::exists(exportPath));

    h.click(h.find(u"backButton"_s));
    QVERIFY(h.waitForPage(u"homePage"_s));
    // Four entries before the import plus the one new login; the duplicate and the note add
    // nothing.
    QTRY_COMPARE(h.shownSites().size(), 5);

    h.window.autoLock().lockNow();
    QVERIFY(h.waitForPage(u"loginScreen"_s));
    // Must come before the scan: objects still waiting for deletion would hold their texts
    // legitimately and be reported as hits.
    drain();

    const QList<MemoryHit> hits = scanOwnMemory(markers);
    // Printed before the comparison, because a failing QCOMPARE leaves the function and would tell
    // only the number of hits.
    for (const MemoryHit& hit : hits)
        qWarning().noquote() << "found" << hit.marker << "in" << hit.encoding << "at" << hit.region;
    QCOMPARE(hits.size(), 0);
}

QTEST_MAIN(TstMemoryWipe)
#include "tst_memory_wipe.moc"
