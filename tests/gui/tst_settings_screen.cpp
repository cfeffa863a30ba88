/*
 * Opens the settings screen over a stored vault and follows each of its tiles to a dialog, another
 * page or a change of the tile itself. The tests check three places that must agree: the tile's
 * text, the preferences and the window's idle lock. Cancelled and failed actions are compared with
 * the state before them. Most tests use a random key, since they never derive it from the
 * password; those that store entries pass the same key to the screen and to addEntry. Faults such
 * as failing writes are switched on only after the screen is open, so that the preparation itself
 * succeeds.
 */
#include "accessibility_helpers.h"
#include "settings_test_helpers.h"

#include "crypto/crypto_service.h"
#include "shell/auto_lock_service.h"
#include "shell/widgets/switch_toggle.h"

#include <QFile>
#include <QFutureWatcher>
#include <QListView>
#include <QPromise>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace SettingsTest;

namespace {

const QString kAutoLockKey = QString::fromLatin1(Prefs::kAutoLockMinutes);

// One expected row of the tile list. The members are plain UTF-16 pointers to literals, turned
// into QString where they are compared.
struct TileText
{
    const char16_t* name;
    const char16_t* title;
    const char16_t* subtitle;
};

} // namespace

// The settings screen itself: its tiles, the idle time, locking and closing the vault.
class TstSettingsScreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void tilesInOrder();
    void tilesFitWithoutScrolling();
    void tokenSubtitle_data();
    void tokenSubtitle();
    void biometricTileOnlyWhereSupported_data();
    void biometricTileOnlyWhereSupported();
    void idleTimeChoice_data();
    void idleTimeChoice();
    void idleTimeDialogDismissedChangesNothing_data();
    void idleTimeDialogDismissedChangesNothing();
    void idleTimeNotStoredKeepsTileAndTimer();
    void lockNowLeavesLoginAlone();
    void leavingWhileBiometricsAreCheckedTouchesNothingGone();
    void closeVaultCancelledKeepsEverything_data();
    void closeVaultCancelledKeepsEverything();
    void closeVaultWipesAndShowsWelcomeAlone();
    void closeVaultFailureStaysWithNotice();
    void tilesOpenTheirScreensAndComeBack();
    void leavingReloadsTheHomeScreen();
    void tilesOpenFromTheKeyboardAndAssistiveTechnology_data();
    void tilesOpenFromTheKeyboardAndAssistiveTechnology();
};

void TstSettingsScreen::tilesInOrder()
{
    ScreenHarness h;
    storeVault(h);
    h.ctx.authenticator->supported = true;
    // With no stored value the tile must show the default, which the table below expects as 5
    // minutes.
    h.ctx.preferences->remove(kAutoLockKey);
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    QCOMPARE(h.page()->findChild<PageHeader*>()->titleLabel()->text(), u"Ajustes"_s);

    // Listed from top to bottom as on the screen: the loop checks the positions against this
    // order, so a moved tile has to move here too.
    const TileText expected[] = {
        {u"lockTile", u"Bloquear aplicación", u"Vuelve a la pantalla de desbloqueo"},
        {u"manageCategoriesTile", u"Gestionar Categorías", u"Renombra y elimina tus categorías"},
        {u"apiTokenTile", u"Token de Sincronización (API)", u"No se ha configurado un token"},
        {u"importTile", u"Importar desde CSV", u"Añade contraseñas desde un archivo .csv"},
        {u"exportTile", u"Exportar Bóveda a CSV", u"Crea una copia de seguridad sin cifrar"},
        {u"autoLockTile", u"Auto-bloqueo por inactividad", u"Después de 5 minuto(s)"},
        {u"biometricTile", u"Desbloqueo biométrico", u"Usa tu huella o rostro para desbloquear"},
        {u"closeVaultTile", u"Cerrar Bóveda y Resetear", u"Borra todos los datos locales y vuelve al inicio"},
    };
    // Starts below zero so that a first tile at y = 0 passes; after that each tile must lie
    // strictly lower than the one before.
    int previousY = -1;
    for (const TileText& text : expected) {
        const QString name = QString::fromUtf16(text.name);
        SettingsTile* t = tile(h, name);
        // The null check also guards the reads below, since a failed QVERIFY2 returns from the
        // test.
        QVERIFY2(t && t->isVisible(), qPrintable(name));
        QCOMPARE(t->titleLabel()->text(), QString::fromUtf16(text.title));
        QCOMPARE(t->subtitle(), QString::fromUtf16(text.subtitle));
        // A screen reader reads the row as one button: its title, then the line under it.
        QCOMPARE(A11y::of(t)->text(QAccessible::Name), QString::fromUtf16(text.title));
        QCOMPARE(A11y::of(t)->text(QAccessible::Description), QString::fromUtf16(text.subtitle));
        QVERIFY2(t->isEnabled(), qPrintable(name));
        // Mapped to the page because y() is relative to the parent, and tiles need not share one.
        const int y = t->mapTo(h.page(), QPoint(0, 0)).y();
        QVERIFY2(y > previousY, qPrintable(name));
        previousY = y;
    }
}

void TstSettingsScreen::tilesFitWithoutScrolling()
{
    ScreenHarness h;
    storeVault(h);
    h.ctx.authenticator->supported = true;
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    // Fixes the size before measuring, so the result does not depend on the size the window opened
    // with.
    h.window.resize(960, 680);
    auto* scroll = h.page()->findChild<QScrollArea*>();
    QVERIFY(scroll);
    QTRY_VERIFY(scroll->widget()->isVisible());
    // The eight tiles need far less than the window gives them: no scroll bar.
    QTRY_VERIFY(!scroll->verticalScrollBar()->isVisible());
    // Narrow, their texts wrap and each tile grows to hold them.
    h.window.resize(300, 680);
    // Waits until the new size has reached the layout. It asks for less than 960 and not for
    // exactly 300, so a minimum width of the window does not fail it; content no wider than the
    // viewport means nothing is cut off sideways.
    QTRY_VERIFY(h.window.width() < 960 && scroll->widget()->width() <= scroll->viewport()->width());
    // heightForWidth is the height the wrapped texts need at the tile's present width. Hidden
    // tiles are left out because the layout does not size them.
    for (SettingsTile* t : scroll->widget()->findChildren<SettingsTile*>()) {
        if (t->isVisible())
            QTRY_VERIFY2(t->height() >= t->heightForWidth(t->width()), qPrintable(t->objectName()));
    }
}

// An empty stored token counts as none. A stored one counts as saved even if the key cannot
// decrypt it, because the subtitle tells only that a token exists.
void TstSettingsScreen::tokenSubtitle_data()
{
    QTest::addColumn<QString>("stored"); // null: none stored
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<QString>("subtitle");
    QTest::newRow("none") << QString() << false << u"No se ha configurado un token"_s;
    QTest::newRow("empty") << u""_s << false << u"No se ha configurado un token"_s;
    QTest::newRow("stored") << u"token-123"_s << true << u"Token guardado"_s;
    QTest::newRow("no longer decrypts") << u"AAAA:BBBB:CCCC"_s << false << u"Token guardado"_s;
}

void TstSettingsScreen::tokenSubtitle()
{
    QFETCH(QString, stored);
    QFETCH(bool, encrypt);
    QFETCH(QString, subtitle);
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    // isNull and not isEmpty: the "empty" row must really store an empty string, while the "none"
    // row stores nothing.
    if (!stored.isNull())
        h.ctx.preferences->setString(QString::fromLatin1(Prefs::kApiToken),
                                     encrypt ? CryptoService().encrypt(stored, key) : stored);
    // A blank page to lie under the settings. The screen is pushed by hand here because the first
    // subtitle has to be read before the event loop runs.
    h.window.showFirstPage(new QWidget);

    // Until the token has been looked up, the tile says so.
    h.navigator().push(new SettingsScreen(h.ui(), key));
    // Read directly after the push. A wait before this line could let the lookup finish and
    // replace the text.
    QCOMPARE(tile(h, u"apiTokenTile"_s)->subtitle(), u"Cargando..."_s);
    QTRY_COMPARE(tile(h, u"apiTokenTile"_s)->subtitle(), subtitle);
}

// The second row matters most: a flag left on must not bring up the tile on a device that cannot
// verify anyone.
void TstSettingsScreen::biometricTileOnlyWhereSupported_data()
{
    QTest::addColumn<bool>("supported");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("no authenticator") << false << false;
    QTest::newRow("no authenticator, flag left from elsewhere") << false << true;
    QTest::newRow("supported, off") << true << false;
    QTest::newRow("supported, on") << true << true;
}

void TstSettingsScreen::biometricTileOnlyWhereSupported()
{
    QFETCH(bool, supported);
    QFETCH(bool, enabled);
    ScreenHarness h;
    storeVault(h);
    h.ctx.authenticator->supported = supported;
    h.ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsBiometricEnabled), enabled);
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));

    SettingsTile* biometric = tile(h, u"biometricTile"_s);
    // Accepts a missing tile as well as a hidden one. It polls because the answer about support
    // can come after the screen has opened.
    QTRY_COMPARE(biometric && biometric->isVisible(), supported);
    if (supported)
        QCOMPARE(h.find<SwitchToggle>(u"biometricSwitch"_s)->isChecked(), enabled);
    QVERIFY(h.ctx.authenticator->reasons.isEmpty()); // opening asks nobody to verify
}

// The number in the button's object name is the setting in minutes, and 0 stands for never.
void TstSettingsScreen::idleTimeChoice_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QString>("subtitle");
    QTest::newRow("Nunca") << u"autoLockChoice0"_s << 0 << u"Nunca"_s;
    QTest::newRow("1 Minuto") << u"autoLockChoice1"_s << 1 << u"Después de 1 minuto(s)"_s;
    QTest::newRow("3 Minutos") << u"autoLockChoice3"_s << 3 << u"Después de 3 minuto(s)"_s;
    QTest::newRow("5 Minutos") << u"autoLockChoice5"_s << 5 << u"Después de 5 minuto(s)"_s;
    QTest::newRow("10 Minutos") << u"autoLockChoice10"_s << 10 << u"Después de 10 minuto(s)"_s;
}

void TstSettingsScreen::idleTimeChoice()
{
    QFETCH(QString, choice);
    QFETCH(int, minutes);
    QFETCH(QString, subtitle);
    // Real time: the lock armed here must not go off during the test.
    ScreenHarness h(1.0);
    storeVault(h);
    // Without a stored value the screen starts from the default of 5 minutes, which is checked
    // before a choice is made.
    h.ctx.preferences->remove(kAutoLockKey);
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    // Clears whatever opening the screen has armed, so that a timer found later comes from the
    // steps below.
    h.window.autoLock().stopTimer();

    SettingsTile* idle = tile(h, u"autoLockTile"_s);
    QCOMPARE(idle->subtitle(), u"Después de 5 minuto(s)"_s);
    h.click(idle);
    QVERIFY(dialogIs(h, u"autoLockDialog"_s));
    QCOMPARE(dialogTitle(h), u"Bloquear después de inactividad"_s);
    const QStringList options{u"Nunca"_s, u"1 Minuto"_s, u"3 Minutos"_s, u"5 Minutos"_s, u"10 Minutos"_s};
    // Runs parallel to options and supplies the number in each button's name: the fifth entry, 10,
    // gives autoLockChoice10. A new choice needs an entry in both.
    const int minutesOf[] = {0, 1, 3, 5, 10};
    int previousY = -1;
    for (int i = 0; i < options.size(); ++i) {
        auto* option = h.find<QPushButton>(u"autoLockChoice%1"_s.arg(minutesOf[i]));
        QCOMPARE(option->text(), options.at(i));
        QVERIFY(option->y() > previousY);
        previousY = option->y();
    }

    h.click(h.find(choice));
    QVERIFY(noDialog(h));
    // The stored value is awaited first; the subtitle and the timer are then expected to match it
    // without a further wait.
    QTRY_VERIFY(h.ctx.preferences->getInt(kAutoLockKey) == std::optional<int>(minutes));
    QCOMPARE(idle->subtitle(), subtitle);
    // Re-armed for the new setting (the click itself had armed it for the old one).
    QCOMPARE(h.window.autoLock().isTimerPending(), minutes > 0);
    // With "Nunca" no timer runs and there is no interval to compare. For 3 minutes the expected
    // value is 180000 ms.
    if (minutes > 0)
        QCOMPARE(h.window.autoLock().pendingInterval(), std::chrono::milliseconds(std::chrono::minutes(minutes)));
}

void TstSettingsScreen::idleTimeDialogDismissedChangesNothing_data()
{
    QTest::addColumn<Dismissal>("how");
    QTest::newRow("Escape") << Dismissal::Escape;
    QTest::newRow("click outside") << Dismissal::OutsideClick;
}

void TstSettingsScreen::idleTimeDialogDismissedChangesNothing()
{
    QFETCH(Dismissal, how);
    ScreenHarness h(1.0);
    storeVault(h);
    // Differs from the default of 5, so the subtitle and the interval below can only come from the
    // stored setting.
    h.ctx.preferences->setInt(kAutoLockKey, 3);
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    h.window.autoLock().stopTimer();
    // Taken after the screen has opened, so that just the dialog's own writes would raise it.
    const int writes = h.ctx.preferences->writeCount;

    h.click(tile(h, u"autoLockTile"_s));
    QVERIFY(dialogIs(h, u"autoLockDialog"_s));
    dismiss(h, how);
    QVERIFY(noDialog(h));
    // A write that was merely queued would otherwise go unnoticed.
    QVERIFY(deliverPostedEvents());
    QCOMPARE(h.ctx.preferences->writeCount, writes);
    QCOMPARE(tile(h, u"autoLockTile"_s)->subtitle(), u"Después de 3 minuto(s)"_s);
    // The timer was stopped above, so it was the click on the tile that armed it again, with the
    // unchanged setting.
    QCOMPARE(h.window.autoLock().pendingInterval(), std::chrono::milliseconds(3min));
}

void TstSettingsScreen::idleTimeNotStoredKeepsTileAndTimer()
{
    ScreenHarness h(1.0);
    storeVault(h);
    h.ctx.preferences->setInt(kAutoLockKey, 5);
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    h.window.autoLock().resetTimer();
    // Set after the 5 has been stored and the lock armed; from here on writes to the preferences
    // fail.
    h.ctx.preferences->failWrites = true;

    h.click(tile(h, u"autoLockTile"_s));
    QVERIFY(dialogIs(h, u"autoLockDialog"_s));
    // "Nunca" would change the subtitle and stop the timer, so either one taking effect despite
    // the failed write would show.
    h.click(h.find(u"autoLockChoice0"_s));
    QVERIFY(noDialog(h));
    QVERIFY(deliverPostedEvents());
    QCOMPARE(h.ctx.preferences->getInt(kAutoLockKey), std::optional<int>(5));
    QCOMPARE(tile(h, u"autoLockTile"_s)->subtitle(), u"Después de 5 minuto(s)"_s);
    QVERIFY(h.window.autoLock().isTimerPending());
}

void TstSettingsScreen::lockNowLeavesLoginAlone()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    // A QPointer turns null when its object is deleted, which makes the end of the screen
    // observable.
    QPointer<QWidget> settings = h.page();

    h.click(tile(h, u"lockTile"_s));
    QVERIFY(h.waitForPage(u"loginScreen"_s));
    QCOMPARE(h.navigator().pageCount(), 1);
    // Polled because the page may be deleted only after the login page has already become current.
    QTRY_VERIFY(settings.isNull()); // and the vault key with it
}

void TstSettingsScreen::leavingWhileBiometricsAreCheckedTouchesNothingGone()
{
    ScreenHarness h;
    storeVault(h);
    // Holds back the authenticator's answer: the future stays unfinished until finish() is called,
    // so the test decides when the system replies. It must be handed over before the screen opens
    // and asks.
    QPromise<void> answer;
    answer.start();
    h.ctx.authenticator->supported = true;
    h.ctx.authenticator->supportAnswer = answer.future();
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    QPointer<QWidget> settings = h.page();

    h.click(h.find(u"backButton"_s));
    QVERIFY(h.waitForPage(u"homePage"_s));
    // The screen has to be destroyed before the answer is given; otherwise the answer would reach
    // a living screen and the test would prove nothing.
    QTRY_VERIFY(settings.isNull());
    // The system answers after the screen has gone; the check must end without it (a sanitized
    // build reports any use of the screen's parts here).
    QFutureWatcher<void> watcher;
    // The spy is connected before the future is set and finished, so the signal cannot be missed.
    QSignalSpy answered(&watcher, &QFutureWatcher<void>::finished);
    watcher.setFuture(answer.future());
    answer.finish();
    QVERIFY(answered.wait());
    // Lets whatever the answer has queued run while the test can still notice it.
    QCoreApplication::processEvents();
    QCOMPARE(h.page()->objectName(), u"homePage"_s);
}

void TstSettingsScreen::closeVaultCancelledKeepsEverything_data()
{
    QTest::addColumn<Dismissal>("how");
    QTest::newRow("Cancelar") << Dismissal::CancelButton;
    QTest::newRow("Escape") << Dismissal::Escape;
    QTest::newRow("click outside") << Dismissal::OutsideClick;
}

void TstSettingsScreen::closeVaultCancelledKeepsEverything()
{
    QFETCH(Dismissal, how);
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    // Stands for an enabled biometric unlock, so that a partial wipe would show in the secure
    // store too.
    h.ctx.secureStore->values.insert(QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric), kPassword);
    QVERIFY(openSettings(h, key));
    h.addEntry(key, {{u"site"_s, u"ejemplo.com"_s}, {u"username"_s, u"ana"_s}, {u"password"_s, u"x"_s}});

    h.click(tile(h, u"closeVaultTile"_s));
    QVERIFY(dialogIs(h, u"closeVaultDialog"_s));
    QCOMPARE(dialogTitle(h), u"¿Cerrar Bóveda?"_s);
    QCOMPARE(h.find<QLabel>(u"confirmMessage"_s)->text(),
             u"Esta acción borrará permanentemente todos los datos de esta bóveda de tu dispositivo (contraseñas y "
             "configuración).\n\nTus datos en la nube no se verán afectados.\n\n¿Estás seguro de que quieres "
             "continuar?"_s);
    QCOMPARE(h.find<QPushButton>(u"confirmButton"_s)->text(), u"Cerrar y Borrar Datos"_s);
    QCOMPARE(h.find<QPushButton>(u"cancelButton"_s)->text(), u"Cancelar"_s);

    dismiss(h, how);
    QVERIFY(noDialog(h));
    // Gives a wipe that was started in spite of the cancellation time to leave a trace.
    QVERIFY(deliverPostedEvents());
    QCOMPARE(h.page()->objectName(), u"settingsScreen"_s);
    QCOMPARE(h.ctx.preferences->getString(QString::fromLatin1(Prefs::kMasterHash)), std::optional<QString>(kHash));
    QVERIFY(h.ctx.secureStore->values.contains(QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric)));
    // Asks the database itself, because the settings page on top does not show the entries.
    QCOMPARE(waitFor(h.ctx->database().getAllPasswords()).size(), 1);
    QVERIFY(h.notices.isEmpty());
}

void TstSettingsScreen::closeVaultWipesAndShowsWelcomeAlone()
{
    ScreenHarness h;
    storeVault(h);
    const VaultKey key = ScreenHarness::randomKey();
    // Set so that the wipe has something to remove: the checks below would pass for values that
    // had never been there.
    h.ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsBiometricEnabled), true);
    h.ctx.secureStore->values.insert(QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric), kPassword);
    QVERIFY(openSettings(h, key));
    h.addEntry(key, {{u"site"_s, u"ejemplo.com"_s}, {u"username"_s, u"ana"_s}, {u"password"_s, u"x"_s}});
    // The path is noted before the wipe, and the file must exist at this point, or its absence
    // later would mean nothing.
    const QString databaseFile = h.ctx->database().databasePath();
    QVERIFY(QFile::exists(databaseFile));

    h.click(tile(h, u"closeVaultTile"_s));
    QVERIFY(dialogIs(h, u"closeVaultDialog"_s));
    h.click(h.find(u"confirmButton"_s));
    QVERIFY(h.waitForPage(u"welcomeScreen"_s));
    // The settings and the home page are gone from the stack, so no way back leads to the closed
    // vault.
    QCOMPARE(h.navigator().pageCount(), 1);
    QCOMPARE(h.navigator().dialogCount(), 0);
    // The second argument of QVERIFY2 names the key that survived. A new preference that belongs
    // to the vault should be added to this list.
    for (const char* name : {Prefs::kIsSetupComplete, Prefs::kMasterSalt, Prefs::kMasterHash, Prefs::kDeviceId,
                             Prefs::kAutoLockMinutes, Prefs::kIsBiometricEnabled})
        QVERIFY2(!h.ctx.preferences->contains(QString::fromLatin1(name)), name);
    QVERIFY(!QFile::exists(databaseFile));
    QVERIFY(h.ctx.secureStore->values.isEmpty());
    QVERIFY(h.notices.isEmpty());
}

void TstSettingsScreen::closeVaultFailureStaysWithNotice()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    // Makes the clearing of the preferences fail; storing the vault and opening the screen needed
    // working writes.
    h.ctx.preferences->failWrites = true;

    h.click(tile(h, u"closeVaultTile"_s));
    QVERIFY(dialogIs(h, u"closeVaultDialog"_s));
    h.click(h.find(u"confirmButton"_s));
    QTRY_COMPARE(h.notices,
                 QStringList{u"Error al cerrar la bóveda: Exception: No se pudieron guardar las preferencias"_s});
    QCOMPARE(h.noticeColours.last(), NoticeColour::Failure);
    QCOMPARE(h.page()->objectName(), u"settingsScreen"_s);
    // The database file must outlast a failure in the preferences, so it may not be deleted before
    // they have been cleared.
    QVERIFY(QFile::exists(h.ctx->database().databasePath()));
}

void TstSettingsScreen::tilesOpenTheirScreensAndComeBack()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));

    h.click(tile(h, u"manageCategoriesTile"_s));
    QVERIFY(h.waitForPage(u"manageCategoriesScreen"_s));
    h.click(h.find(u"backButton"_s));
    QVERIFY(h.waitForPage(u"settingsScreen"_s));

    h.click(tile(h, u"importTile"_s));
    QVERIFY(h.waitForPage(u"importScreen"_s));
    h.click(h.find(u"backButton"_s));
    QVERIFY(h.waitForPage(u"settingsScreen"_s));

    // The home page stays alive beneath the settings, which is why it can be found here. The spy
    // starts just before going back, so earlier loads are not counted.
    QSignalSpy homeLoads(h.window.findChild<MyHomePage*>(), &MyHomePage::loadFinished);
    h.click(h.find(u"backButton"_s));
    QVERIFY(h.waitForPage(u"homePage"_s));
    QCOMPARE(h.navigator().pageCount(), 1);
    QTRY_COMPARE(homeLoads.count(), 1); // back from the settings, the home screen reads the vault again
}

void TstSettingsScreen::leavingReloadsTheHomeScreen()
{
    ScreenHarness h;
    storeVault(h);
    // One key for the screens and for the new entry, so that the home screen can decrypt what is
    // stored behind its back.
    const VaultKey key = ScreenHarness::randomKey();
    QVERIFY(openSettings(h, key));
    // What a flow of the settings stores (an import, say) is on the home screen once they close.
    h.addEntry(key, {{u"site"_s, u"nuevo.com"_s}, {u"username"_s, u"ana"_s}, {u"password"_s, u"x"_s}});

    h.click(h.find(u"backButton"_s));
    QVERIFY(h.waitForPage(u"homePage"_s));
    QTRY_COMPARE(h.shownSites(), QStringList{u"nuevo.com"_s});
}

void TstSettingsScreen::tilesOpenFromTheKeyboardAndAssistiveTechnology_data()
{
    QTest::addColumn<QString>("tileName");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("opens"); // a page, or a dialog
    // Three tiles times three ways give nine rows, with names such as "lock, Space". The tiles
    // cover the three kinds of result: another page, a dialog, and the login page replacing
    // everything.
    for (const QString& how : {u"Return"_s, u"Space"_s, u"press action"_s}) {
        QTest::addRow("categories, %s", qPrintable(how))
            << u"manageCategoriesTile"_s << how << u"manageCategoriesScreen"_s;
        QTest::addRow("idle time, %s", qPrintable(how)) << u"autoLockTile"_s << how << u"autoLockDialog"_s;
        QTest::addRow("lock, %s", qPrintable(how)) << u"lockTile"_s << how << u"loginScreen"_s;
    }
}

void TstSettingsScreen::tilesOpenFromTheKeyboardAndAssistiveTechnology()
{
    QFETCH(QString, tileName);
    QFETCH(QString, how);
    QFETCH(QString, opens);
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    SettingsTile* t = tile(h, tileName);
    // The press action goes through the accessibility interface, as a screen reader would use it,
    // and needs neither focus nor a key event.
    if (how == u"press action"_s) {
        A11y::of(t)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    } else {
        // Focus is set as if by the Tab key, which is how a keyboard user reaches the tile.
        t->setFocus(Qt::TabFocusReason);
        QTest::keyClick(t, how == u"Return"_s ? Qt::Key_Return : Qt::Key_Space);
    }
    // The expected name may belong to a dialog or a page, so both are compared. Each is checked
    // for null first, as there may be none of its kind while the screens change.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return (h.dialog() && h.dialog()->objectName() == opens) || (h.page() && h.page()->objectName() == opens);
        },
        10000));
}

// The generated main() runs every private slot of the class as a test, except the _data ones,
// which only supply rows.
QTEST_MAIN(TstSettingsScreen)
#include "tst_settings_screen.moc"
