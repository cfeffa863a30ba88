/*
 * Follows the export from the settings tile through the identity check, the unencrypted-copy
 * warning and the save dialog to the CSV file. A refused or unavailable authenticator leads to the
 * master password dialog instead, and both routes meet at the warning. Each test sets the
 * authenticator's verdict and queues the save dialog's answer before it clicks the tile, because
 * the flow picks them up on its way. Results are read from the notices, the recorded save calls,
 * the tile's enabled state and the file itself.
 */
#include "settings_test_helpers.h"

#include "../transfer/vault_fixture.h"
#include "device/biometric_service.h"
#include "shell/widgets/busy_indicator.h"
#include "shell/widgets/text_field.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QPointer>
#include <QThreadPool>

#include <cmath>

using namespace Qt::StringLiterals;
using namespace SettingsTest;

namespace {

// Expected not only for a wrong password but also when the dialog is dismissed or the vault has no
// salt.
const QString kWrongPassword = u"Contraseña maestra incorrecta."_s;

// Two entries in the order the store lists them, one with a category and a note that needs quotes.
// The exact file the export writes for them: CR LF between rows, none at the end, UTF-8 without a
// byte-order mark.
const QByteArray kExpectedFile = "site,url,username,password,notes,category,totp\r\n"
                                 "correo.es,https://correo.es,ana,contrase\xc3\xb1"
                                 "a,\"uno, \"\"dos\"\"\nfin\",Trabajo,\r\n"
                                 "sin-categoria.com,,luis,1234,,,";

// The key must be the one the settings are opened with, or the export could not decrypt the
// entries. The first note holds a comma, quotes and a line break: it is quoted as a whole, its
// inner quotes are doubled and its break stays a bare LF. The second entry leaves out url, notes
// and category, which become empty columns.
void fillVault(ScreenHarness& h, const VaultKey& key)
{
    const qint64 work = h.addCategory(key, u"Trabajo"_s);
    h.addEntry(key, {{u"site"_s, u"correo.es"_s},
                     {u"url"_s, u"https://correo.es"_s},
                     {u"username"_s, u"ana"_s},
                     {u"password"_s, u"contraseña"_s},
                     {u"notes"_s, u"uno, \"dos\"\nfin"_s},
                     {u"category_id"_s, work}});
    h.addEntry(key, {{u"site"_s, u"sin-categoria.com"_s}, {u"username"_s, u"luis"_s}, {u"password"_s, u"1234"_s}});
}

// WCAG 2 contrast ratio of two sRGB colours, from 1 (none) to 21 (black on white).
double contrast(const QColor& a, const QColor& b)
{
    auto luminance = [](const QColor& colour) {
        auto linear = [](int channel) {
            // Undoes the sRGB encoding: near-black channels, up to 10 of 255, lie on the straight
            // part of the curve and all others on the power part. 0 gives 0 and 255 gives 1.
            const double c = channel / 255.0;
            return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.red()) + 0.7152 * linear(colour.green()) + 0.0722 * linear(colour.blue());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // Taking the larger luminance on top makes the order of the arguments irrelevant. The 0.05
    // keeps the divisor above zero: white on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Notes every change of a widget's enabled state, with whether its busy indicator showed then.
class EnabledRecorder : public QObject
{
public:
    // Only changes after this point are recorded, so it must be set up before the click that
    // starts the export.
    explicit EnabledRecorder(QWidget* watched) { watched->installEventFilter(this); }
    QList<std::pair<bool, bool>> states; // enabled, busy indicator shown

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Qt sends this event after the state has changed, so isEnabled() already gives the new
        // value.
        if (event->type() == QEvent::EnabledChange) {
            auto* widget = static_cast<QWidget*>(watched);
            // Looked up at every change, since the indicator need not exist when recording starts;
            // none found counts as not shown.
            auto* indicator = widget->findChild<BusyIndicator*>(u"exportBusyIndicator"_s);
            states.append({widget->isEnabled(), indicator && indicator->isVisibleTo(widget)});
        }
        // Lets the event go on to the widget, which still has to react to it.
        return false;
    }
};

} // namespace

// The export from the settings: who may export, the warning, the file.
class TstExportFlow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void identityCheckPassedShowsTheWarning();
    void identityCheckRefusedAsksForThePassword();
    void warningButtonIsReadableOrange();
    void passwordNotConfirmed_data();
    void passwordNotConfirmed();
    void rightPasswordShowsTheWarning();
    void warningDeclinedDoesNothing_data();
    void warningDeclinedDoesNothing();
    void saveCancelledEndsQuietly();
    void exportWritesTheFileForItsOwnerOnly();
    void unreadableVaultIsReported();
    void lockMidExport_data();
    void lockMidExport();
};

void TstExportFlow::identityCheckPassedShowsTheWarning()
{
    ScreenHarness h;
    storeVault(h);
    h.ctx.authenticator->verifies = true;
    // The session key is random and unrelated to the stored password. That is enough here, as no
    // entry has to be decrypted before the warning.
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));

    h.click(tile(h, u"exportTile"_s));
    QVERIFY(dialogIs(h, u"exportWarningDialog"_s));
    // Asked whether or not biometric unlock is on, with the export's own reason.
    QCOMPARE(h.ctx.authenticator->reasons, QStringList{BiometricService::kExportReason});
    QCOMPARE(dialogTitle(h), u"Advertencia de Seguridad"_s);
    QCOMPARE(h.find<QLabel>(u"confirmMessage"_s)->text(),
             u"Estás a punto de crear una copia sin cifrar de toda tu bóveda.\n\nEste archivo será legible por "
             "cualquiera. Asegúrate de guardarlo en un lugar seguro y eliminarlo cuando ya no lo necesites."_s);
    QCOMPARE(h.find<QPushButton>(u"cancelButton"_s)->text(), u"Cancelar"_s);
    QCOMPARE(h.find<QPushButton>(u"confirmButton"_s)->text(), u"Entendido, exportar"_s);
}

void TstExportFlow::identityCheckRefusedAsksForThePassword()
{
    ScreenHarness h;
    storeVault(h);
    // The device offers the check but the user does not pass it. The list of reasons below shows
    // that it was asked once before the password dialog took over.
    h.ctx.authenticator->supported = true;
    h.ctx.authenticator->verifies = false;
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));

    h.click(tile(h, u"exportTile"_s));
    QVERIFY(dialogIs(h, u"exportPasswordDialog"_s));
    QCOMPARE(h.ctx.authenticator->reasons, QStringList{BiometricService::kExportReason});
    QCOMPARE(dialogTitle(h), u"Confirmar Contraseña Maestra"_s);
    auto* field = h.find<QLineEdit>(u"masterPasswordInput"_s);
    QCOMPARE(field->echoMode(), QLineEdit::Password);
    QCOMPARE(h.dialog()->findChild<TextField*>()->label()->text(), u"Contraseña Maestra"_s);
    // Polled, because focus may arrive only after the dialog has been shown.
    QTRY_VERIFY(field->hasFocus());
    QCOMPARE(h.find<QPushButton>(u"cancelButton"_s)->text(), u"Cancelar"_s);
    QCOMPARE(h.find<QPushButton>(u"confirmButton"_s)->text(), u"Confirmar"_s);
}

// The button that confirms the export keeps the colour of a warning and its text stays readable
// on it (WCAG AA: 4.5:1), as drawn on the screen.
void TstExportFlow::warningButtonIsReadableOrange()
{
    ScreenHarness h;
    storeVault(h);
    h.ctx.authenticator->verifies = true;
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    h.click(tile(h, u"exportTile"_s));
    QVERIFY(dialogIs(h, u"exportWarningDialog"_s));
    auto* button = h.find<QPushButton>(u"confirmButton"_s);
    QVERIFY(button);

    // The straight middle of the pill, clear of its rounded ends.
    const QImage image = button->grab().toImage();
    // Leaves out half the height at each side and 4 pixels at top and bottom. A button of 120 by
    // 40 is sampled from x = 20 over 80 pixels and from y = 4 over 32.
    const QRect middle(button->height() / 2, 4, button->width() - button->height(), button->height() - 8);
    QHash<QRgb, int> counts;
    for (int y = middle.top(); y <= middle.bottom(); ++y) {
        for (int x = middle.left(); x <= middle.right(); ++x)
            ++counts[image.pixel(x, y)];
    }
    // The most frequent colour is taken as the background, since text covers less of the area. The
    // start value 0 has no count unless such pixels exist, so the first colour seen replaces it.
    QRgb fill = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        // value() does not insert missing keys, so the hash stays unchanged while it is being
        // iterated.
        if (it.value() > counts.value(fill))
            fill = it.key();
    }
    const QColor ground = QColor::fromRgb(fill);
    // Smoothed glyph edges are blends of text and background with less contrast than the text
    // itself, so the highest ratio found stands for the text colour. 1 is the lowest possible
    // ratio.
    double textContrast = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        textContrast = std::max(textContrast, contrast(QColor::fromRgb(it.key()), ground));

    // A grey background has hue -1 and fails the lower bound; the saturation limit rules out pale
    // or brownish-grey tones.
    QVERIFY2(ground.hsvHue() >= 15 && ground.hsvHue() <= 45 && ground.hsvSaturationF() > 0.6,
             qPrintable(ground.name() + u" is not orange"_s));
    QVERIFY2(textContrast >= 4.5, qPrintable(u"text on %1 at %2:1"_s.arg(ground.name()).arg(textContrast, 0, 'f', 2)));
}

// Five ways to leave the password dialog without proof of identity, all with the same outcome: one
// failure notice, no warning and no save dialog.
void TstExportFlow::passwordNotConfirmed_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancelar") << u"cancel"_s;
    QTest::newRow("Escape") << u"escape"_s;
    QTest::newRow("click outside") << u"outside"_s;
    QTest::newRow("wrong password, Enter") << u"wrong"_s;
    QTest::newRow("no vault data") << u"unconfigured"_s;
}

void TstExportFlow::passwordNotConfirmed()
{
    QFETCH(QString, how);
    ScreenHarness h;
    storeVault(h);
    // The right password is typed in this row, so the refusal can only come from the missing salt.
    if (how == u"unconfigured"_s)
        h.ctx.preferences->remove(QString::fromLatin1(Prefs::kMasterSalt));
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    // An answer is ready although nobody should ask for it; the empty list of save calls at the
    // end proves that.
    h.ctx.fileDialogs->saveAnswers.push_back(QDir(h.ctx.folder()).filePath(u"no.csv"_s));

    h.click(tile(h, u"exportTile"_s));
    QVERIFY(dialogIs(h, u"exportPasswordDialog"_s));
    if (how == u"cancel"_s) {
        dismiss(h, Dismissal::CancelButton);
    } else if (how == u"escape"_s) {
        dismiss(h, Dismissal::Escape);
    } else if (how == u"outside"_s) {
        dismiss(h, Dismissal::OutsideClick);
    } else {
        auto* field = h.find(u"masterPasswordInput"_s);
        h.type(field, how == u"wrong"_s ? u"Correcto"_s : kPassword);
        // The wrong password is sent with Enter and the right one, in the row without vault data,
        // with the button, so both ways of confirming are used.
        if (how == u"wrong"_s)
            QTest::keyClick(field, Qt::Key_Return);
        else
            h.click(h.find(u"confirmButton"_s));
    }
    // Comparing the whole list also rules out a second notice. The long limit is for the rows in
    // which a password is really checked.
    QTRY_COMPARE_WITH_TIMEOUT(h.notices, QStringList{kWrongPassword}, 30000);
    QCOMPARE(h.noticeColours.last(), NoticeColour::Failure);
    QCOMPARE(h.navigator().dialogCount(), 0); // no warning
    QVERIFY(h.ctx.fileDialogs->saveCalls.isEmpty());
    QVERIFY(tile(h, u"exportTile"_s)->isEnabled());
}

void TstExportFlow::rightPasswordShowsTheWarning()
{
    ScreenHarness h;
    storeVault(h);
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));

    h.click(tile(h, u"exportTile"_s));
    QVERIFY(dialogIs(h, u"exportPasswordDialog"_s));
    h.type(h.find(u"masterPasswordInput"_s), kPassword);
    h.click(h.find(u"confirmButton"_s));
    // The password is checked between the two dialogs, so this waits longer than for an ordinary
    // dialog and allows for moments when none is open.
    QVERIFY(QTest::qWaitFor([&] { return h.dialog() && h.dialog()->objectName() == u"exportWarningDialog"_s; }, 30000));
    QVERIFY(h.notices.isEmpty());
}

void TstExportFlow::warningDeclinedDoesNothing_data()
{
    QTest::addColumn<Dismissal>("how");
    QTest::newRow("Cancelar") << Dismissal::CancelButton;
    QTest::newRow("click outside") << Dismissal::OutsideClick;
}

void TstExportFlow::warningDeclinedDoesNothing()
{
    QFETCH(Dismissal, how);
    ScreenHarness h;
    storeVault(h);
    h.ctx.authenticator->verifies = true;
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    h.ctx.fileDialogs->saveAnswers.push_back(QDir(h.ctx.folder()).filePath(u"no.csv"_s));

    h.click(tile(h, u"exportTile"_s));
    QVERIFY(dialogIs(h, u"exportWarningDialog"_s));
    dismiss(h, how);
    QVERIFY(noDialog(h));
    // Lets anything the dismissal has queued run first; otherwise the checks for absence below
    // could pass merely because they came too early.
    QVERIFY(deliverPostedEvents());
    QVERIFY(h.ctx.fileDialogs->saveCalls.isEmpty());
    QVERIFY(h.notices.isEmpty());
    QVERIFY(tile(h, u"exportTile"_s)->isEnabled());
    QVERIFY(!QFile::exists(QDir(h.ctx.folder()).filePath(u"no.csv"_s)));
}

void TstExportFlow::saveCancelledEndsQuietly()
{
    ScreenHarness h;
    storeVault(h);
    h.ctx.authenticator->verifies = true;
    QVERIFY(openSettings(h, ScreenHarness::randomKey()));
    // An empty answer stands for a save dialog that the user cancelled.
    h.ctx.fileDialogs->saveAnswers.push_back(std::nullopt);

    h.click(tile(h, u"exportTile"_s));
    QVERIFY(dialogIs(h, u"exportWarningDialog"_s));
    h.click(h.find(u"confirmButton"_s));
    // Getting here means the warning was accepted; the recorded call then shows the title, file
    // name and extension offered to the user.
    QTRY_COMPARE(h.ctx.fileDialogs->saveCalls.size(), 1);
    const FakeFileDialogs::Call call = h.ctx.fileDialogs->saveCalls.first();
    QCOMPARE(call.title, u"Guardar exportación de contraseñas"_s);
    QCOMPARE(call.defaultName, u"vuvize_vault_export.csv"_s);
    QCOMPARE(call.extension, u"csv"_s);
    QTRY_VERIFY(tile(h, u"exportTile"_s)->isEnabled());
    // Gives a late notice the chance to appear before its absence is checked.
    QVERIFY(deliverPostedEvents());
    QVERIFY(h.notices.isEmpty());
}

void TstExportFlow::exportWritesTheFileForItsOwnerOnly()
{
    ScreenHarness h;
    storeVault(h);
    h.ctx.authenticator->verifies = true;
    // The same key fills the vault and opens the settings, because this export has to decrypt the
    // entries.
    const VaultKey key = ScreenHarness::randomKey();
    fillVault(h, key);
    QVERIFY(openSettings(h, key));
    const QString path = QDir(h.ctx.folder()).filePath(u"copia.csv"_s);
    h.ctx.fileDialogs->saveAnswers.push_back(path);

    SettingsTile* exportTile = tile(h, u"exportTile"_s);
    // Declared after the harness and therefore destroyed before it, while the tile is still there.
    EnabledRecorder recorder(exportTile);
    h.click(exportTile);
    QVERIFY(dialogIs(h, u"exportWarningDialog"_s));
    h.click(h.find(u"confirmButton"_s));

    QTRY_COMPARE(h.notices, QStringList{u"Bóveda exportada con éxito."_s});
    QCOMPARE(h.noticeColours.last(), NoticeColour::Success);
    // Compared byte for byte, so line endings, quoting and encoding all count.
    QCOMPARE(readFile(path), kExpectedFile);
    // Read and write for the owner and nothing for group or others, as the file holds every
    // password in plain text.
    QCOMPARE(modeOf(path), 0600);
    // From the acceptance to the end the tile could not start a second export, and said why.
    QTRY_VERIFY(exportTile->isEnabled());
    // One change to disabled with the indicator shown, then one back to enabled with it hidden.
    // Any further switching in between would make the list longer and fail.
    QCOMPARE(recorder.states, (QList<std::pair<bool, bool>>{{false, true}, {true, false}}));
}

void TstExportFlow::unreadableVaultIsReported()
{
    ScreenHarness h;
    storeVault(h);
    h.ctx.authenticator->verifies = true;
    const VaultKey key = ScreenHarness::randomKey();
    fillVault(h, key);
    QVERIFY(openSettings(h, key));
    // The table goes only after the settings have opened, so the failure hits the export's own
    // reading of the entries.
    VaultFixture::runSql(h.ctx, u"DROP TABLE passwords"_s);
    h.ctx.fileDialogs->saveAnswers.push_back(QDir(h.ctx.folder()).filePath(u"no.csv"_s));

    h.click(tile(h, u"exportTile"_s));
    QVERIFY(dialogIs(h, u"exportWarningDialog"_s));
    h.click(h.find(u"confirmButton"_s));
    QTRY_COMPARE(h.notices.size(), 1);
    // Only the fixed beginning is compared; what follows depends on the error that was raised.
    QVERIFY2(h.notices.first().startsWith(u"Error durante la exportación: Exception: "_s),
             qPrintable(h.notices.first()));
    QCOMPARE(h.noticeColours.last(), NoticeColour::Failure);
    // The vault is read before the user is asked for a path, so a vault that cannot be read never
    // gets as far as the save dialog.
    QVERIFY(h.ctx.fileDialogs->saveCalls.isEmpty());
    QTRY_VERIFY(tile(h, u"exportTile"_s)->isEnabled());
}

void TstExportFlow::lockMidExport_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("password dialog open") << u"password asked"_s;
    QTest::newRow("password being checked") << u"password checked"_s;
    QTest::newRow("warning open") << u"warning"_s;
    QTest::newRow("file being written") << u"writing"_s;
}

// The vault locks in the middle of an export: the login page stands alone, the screen that started
// the export is not touched again, and the file at the chosen path is the earlier one or the whole
// new one, never a part of it.
void TstExportFlow::lockMidExport()
{
    QFETCH(QString, when);
    ScreenHarness h;
    storeVault(h);
    // The two later moments are reached through the authenticator, the two earlier ones through
    // the password dialog.
    h.ctx.authenticator->verifies = when == u"warning"_s || when == u"writing"_s;
    const VaultKey key = ScreenHarness::randomKey();
    fillVault(h, key);
    // Becomes null when the screen is destroyed, which is how the test sees that the lock has
    // removed it.
    QPointer<SettingsScreen> screen = openSettings(h, key);
    QVERIFY(screen);
    const QDir folder(h.ctx.folder());
    const QString path = folder.filePath(u"copia.csv"_s);
    {
        // The inner block closes the file, so its content is on disk before the folder is listed
        // and the export starts.
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("copia anterior\n");
    }
    // Hidden entries are included so that a temporary file left behind would be noticed. The
    // target is already in the list, so replacing it does not change the names.
    const QStringList filesBefore = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    h.ctx.fileDialogs->saveAnswers.push_back(path);

    h.click(tile(h, u"exportTile"_s));
    QVERIFY(dialogIs(h, when.startsWith(u"password"_s) ? u"exportPasswordDialog"_s : u"exportWarningDialog"_s));
    // Confirming starts the check; the lock further down follows directly, without waiting for its
    // result.
    if (when == u"password checked"_s) {
        h.type(h.find(u"masterPasswordInput"_s), kPassword);
        h.click(h.find(u"confirmButton"_s));
    }
    if (when == u"writing"_s) {
        // The lock goes off once the save dialog has answered: the writing has begun, and its end
        // is delivered after the lock.
        h.ctx.fileDialogs->whileSaveOpen = [&h] {
            // Queued rather than called directly, so that the save dialog first returns its answer
            // and the lock comes from a later turn of the event loop.
            QMetaObject::invokeMethod(
                &h.window, [&h] { h.lock(); }, Qt::QueuedConnection);
        };
        h.click(h.find(u"confirmButton"_s));
        // Here the lock is still on its way, so the screen's end is awaited; in the other rows
        // h.lock() has destroyed it by the time it returns.
        QTRY_VERIFY(screen.isNull());
    } else {
        h.lock();
        QVERIFY(screen.isNull());
    }
    // The key derivation and the file's writing run on the pool; what they resumed then runs from
    // the event loop.
    QThreadPool::globalInstance()->waitForDone();
    // The order matters: the pool has to finish first, because only then are its results queued
    // for delivery here. They then meet a screen that no longer exists.
    QVERIFY(deliverPostedEvents());
    QCOMPARE(h.navigator().pageCount(), 1);
    QCOMPARE(h.navigator().dialogCount(), 0);
    QCOMPARE(h.page()->objectName(), u"loginScreen"_s);
    // The outcome of the interrupted check or export is dropped, so nothing about it appears over
    // the login page.
    QVERIFY2(h.notices.isEmpty(), qPrintable(h.notices.join(u'\n')));
    QCOMPARE(h.ctx.fileDialogs->saveCalls.size(), when == u"writing"_s ? 1 : 0);
    // Writing that has begun runs to its end despite the lock and yields the complete new file; in
    // the other rows the earlier content stays.
    QCOMPARE(readFile(path), when == u"writing"_s ? kExpectedFile : QByteArray("copia anterior\n"));
    QCOMPARE(folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), filesBefore);
}

QTEST_MAIN(TstExportFlow)
#include "tst_export_flow.moc"
