/*
 * Drives the password details and form dialogs through their widgets, checking what they show,
 * copy, save and tell assistive technology. Each test builds its own harness with a placeholder
 * page beneath, opens a dialog on it, finds widgets by object name and then sends clicks or keys.
 * Form tests pass in a recorder that stores the submitted values and can be made slow or failing,
 * so the outcome is read from the recorder, the notices and the dialog count. Since closing,
 * saving and clearing the clipboard can finish later, their results are awaited with the QTRY
 * macros before the test goes on. Date expectations rest on a process-wide time zone set during
 * static initialisation, before any test runs.
 */
#include "accessibility_helpers.h"
#include "screen_harness.h"

#include "protocol/errors.h"
#include "screens/password_details_dialog.h"
#include "screens/password_form_dialog.h"
#include "shell/dialog_layer.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <QCoroTimer>

#include <cstdlib>
#include <ctime>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Dates are shown in the computer's zone; the tests run one hour ahead of UTC, all year round.
const bool kZoneFixed = [] {
    // POSIX zone strings count hours west of UTC, so "-1" means one hour ahead. No daylight saving
    // rule follows the offset, which keeps January and May dates on the same shift.
    qputenv("TZ", "XST-1");
    // Makes the C library reread TZ, which it may already have cached.
    tzset();
    return true;
}();

// The baseline record the tests modify. Its values are tied to expectations elsewhere: the
// password has 12 UTF-16 units, the user name 15, and created_at lies half an hour before midnight
// UTC so that the local date falls on the next day. Changing one means changing the numbers that
// depend on it.
Record sampleEntry()
{
    // Ids and flags are qint64, the type the category comparisons also use, and the category is a
    // null QVariant, meaning none is chosen.
    return {{u"id"_s, qint64(7)},
            {u"uuid"_s, u"3f0c9d1e-0000-4000-8000-000000000007"_s},
            {u"category_id"_s, QVariant()},
            {u"site"_s, u"Banco"_s},
            {u"username"_s, u"ana@example.com"_s},
            {u"password"_s, u"S3creta!abcd"_s},
            {u"notes"_s, u"PIN en el cajón"_s},
            {u"url"_s, u"https://banco.example"_s},
            {u"is_deleted"_s, qint64(0)},
            {u"created_at"_s, u"2024-01-31T23:30:05.000Z"_s},
            {u"updated_at"_s, u"2024-05-01T08:30:00.250731Z"_s}};
}

// Ids 3 and 5 leave gaps on purpose for the tests: 3 selects "Casa", while 99 matches neither
// entry.
RecordList categories()
{
    return {{{u"id"_s, qint64(3)}, {u"name"_s, u"Casa"_s}}, {{u"id"_s, qint64(5)}, {u"name"_s, u"Trabajo"_s}}};
}

// What a form handed to its onSave; the save takes `delay` and fails with `failure` when set.
struct SaveRecorder
{
    // One map per call, appended before any waiting, so a second submission shows up here even
    // while the first is still running.
    QList<QVariantMap> calls;
    // Counts saves that got past their delay, including those that then throw.
    int ended = 0;
    std::chrono::milliseconds delay{0};
    QString failure;

    // A static coroutine taking its state as parameters, because parameters are copied into the
    // coroutine frame while the captures of a lambda coroutine would die with the lambda object.
    // The recorder itself is held by raw pointer and must outlive each pending save.
    static QCoro::Task<> save(SaveRecorder* recorder, QVariantMap values)
    {
        recorder->calls.append(values);
        // Delay and failure are read before the suspension, so changing the recorder during a save
        // affects later calls and not the one in flight.
        const auto delay = recorder->delay;
        const QString failure = recorder->failure;
        if (delay.count() > 0)
            co_await QCoro::sleepFor(delay);
        // Incremented before the throw; a test waiting on this count would otherwise hang on a
        // failing save.
        ++recorder->ended;
        if (!failure.isEmpty())
            throw AppError(failure);
    }
    PasswordFormDialog::OnSave callback()
    {
        // The lambda is an ordinary function that merely starts the coroutine, so its captured
        // pointer is needed no longer than the call itself. The recorder must stay at the same
        // address, as the callback keeps `this`.
        return [this](QVariantMap values) { return save(this, std::move(values)); };
    }
};

// Adds to the shared harness a named base page, so a test can tell that closing a dialog left the
// page below in place.
struct DialogHarness : ScreenHarness
{
    DialogHarness()
    {
        auto* page = new QWidget;
        page->setObjectName(u"underneath"_s);
        window.showFirstPage(page);
    }
    // Returns the pointer it was given with its concrete type, letting a test write `new` inline
    // and still compare or walk up from the dialog later.
    template <typename T> T* open(T* dialog)
    {
        navigator().showDialog(dialog);
        return dialog;
    }
    // Looks up the row first and then the value inside it. A missing row gives the marker "<no
    // row>", which keeps it distinct from a row whose text is empty. A row that exists must
    // contain a widget named "value_" plus the key, because that result is dereferenced directly.
    QString value(const QString& key)
    {
        auto* row = find(u"row_"_s + key);
        if (!row)
            return u"<no row>"_s;
        // Read through the property system, so the value widget may be of any class that exposes a
        // "text" property.
        return row->findChild<QWidget*>(u"value_"_s + key)->property("text").toString();
    }
};

// The count is in UTF-16 code units, the same unit as QString::size().
QString dots(qsizetype count)
{
    return QString(count, u'•');
}

} // namespace

// The form and details dialogs on their own, with the values a home screen would give them.
class TstScreenDialogs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs a slot with its data by name: the "_data" slot fills the table and the test of
    // the same name runs once per row. Renaming one of the two alone breaks the link.
    void detailsMaskOneDotPerCodeUnit_data();
    void detailsMaskOneDotPerCodeUnit();
    void detailsLeaveOutEmptyRows();
    void detailsKeepTheLinesOfNotes_data();
    void detailsKeepTheLinesOfNotes();
    void formatsDatesInLocalTime_data();
    void formatsDatesInLocalTime();
    void copiesTheRealValue();
    void formGeneratesShowsAndRates();
    void formHandsOverTypedValues();
    void formEditKeepsUnlistedCategory();
    void formChoosesCategory();
    void formReportsFailedSave();
    void formSavesOnceWhileBusy();
    void formDismissedWhileSaving();
    void detailsValuesAreTextForAssistiveTechnology_data();
    void detailsValuesAreTextForAssistiveTechnology();
    void detailsValuesAreSelectedAndCopiedByKeyboard();
    void detailsButtonsSayWhatTheyDo();
    void formNamesTheCategoryAndRatesAloud();
};

void TstScreenDialogs::detailsMaskOneDotPerCodeUnit_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("dotCount");
    QTest::newRow("12 characters") << u"S3creta!abcd"_s << 12;
    // One visible character, but a surrogate pair in UTF-16: QString holds two units, hence two
    // dots.
    QTest::newRow("beyond the BMP") << u"😀"_s << 2;
    QTest::newRow("accented") << u"ñandú"_s << 5;
}

void TstScreenDialogs::detailsMaskOneDotPerCodeUnit()
{
    QFETCH(QString, password);
    QFETCH(int, dotCount);
    DialogHarness h;
    Record entry = sampleEntry();
    entry.insert(u"password"_s, password);
    h.open(new PasswordDetailsDialog(h.ui(), entry));

    QCOMPARE(h.value(u"password"_s), dots(dotCount));
    h.click(h.find(u"togglePasswordButton"_s));
    QCOMPARE(h.value(u"password"_s), password);
    // The second toggle proves that the mask is rebuilt from the password after it has been shown
    // in full.
    h.click(h.find(u"togglePasswordButton"_s));
    QCOMPARE(h.value(u"password"_s), dots(dotCount));
}

void TstScreenDialogs::detailsKeepTheLinesOfNotes_data()
{
    QTest::addColumn<QString>("notes");
    // The three line endings in use. Each row is expected both to come back unchanged from the
    // property and to break into two lines when drawn.
    QTest::newRow("line feed") << u"\"comillas\"\nsegunda línea"_s;
    QTest::newRow("CR LF") << u"\"comillas\"\r\nsegunda línea"_s;
    QTest::newRow("CR") << u"\"comillas\"\rsegunda línea"_s;
}

void TstScreenDialogs::detailsKeepTheLinesOfNotes()
{
    QFETCH(QString, notes);
    DialogHarness h;
    Record entry = sampleEntry();
    entry.insert(u"notes"_s, notes);
    h.open(new PasswordDetailsDialog(h.ui(), entry));
    auto* value = h.find(u"value_notes"_s);
    QCOMPARE(value->property("text").toString(), notes); // as stored
    // Laid out as two lines however wide the dialog is, and no wider than its longer line.
    const int lineHeight = value->fontMetrics().height();
    // At 2000 pixels neither line needs wrapping, so a height of two lines can come only from the
    // stored break. The measured height is printed on failure.
    QVERIFY2(value->heightForWidth(2000) >= 2 * lineHeight, qPrintable(QString::number(value->heightForWidth(2000))));
    // If the break were ignored in the size hint, the width would be at least that of both lines
    // joined by a space.
    QVERIFY(value->sizeHint().width() < value->fontMetrics().horizontalAdvance(u"\"comillas\" segunda línea"_s));
}

void TstScreenDialogs::detailsLeaveOutEmptyRows()
{
    DialogHarness h;
    Record entry = sampleEntry();
    entry.insert(u"url"_s, QString());
    entry.insert(u"notes"_s, QString());
    // Dates differ from the other fields here: an empty date keeps its row and shows "N/A",
    // whereas an empty URL or note drops the row.
    entry.insert(u"created_at"_s, QString());
    h.open(new PasswordDetailsDialog(h.ui(), entry));
    QCOMPARE(h.find<QLabel>(u"dialogTitle"_s)->text(), u"Banco"_s);
    QCOMPARE(h.value(u"url"_s), u"<no row>"_s);
    QCOMPARE(h.value(u"notes"_s), u"<no row>"_s);
    QCOMPARE(h.find<QLabel>(u"label_username"_s)->text(), u"USUARIO"_s);
    QCOMPARE(h.value(u"username"_s), u"ana@example.com"_s);
    QCOMPARE(h.value(u"created"_s), u"N/A"_s);
    QCOMPARE(h.value(u"updated"_s), u"2024-05-01 09:30"_s);
    QVERIFY(h.find(u"divider"_s));
    h.click(h.find(u"closeButton"_s));
    // Wait until the dialog is gone before opening the next one, since both use the same object
    // names and a lookup could otherwise find the old widgets.
    QTRY_COMPARE(h.navigator().dialogCount(), 0);

    // An empty user name has no row; an absent one reads "N/A", as does an absent password.
    entry.insert(u"username"_s, QString());
    h.open(new PasswordDetailsDialog(h.ui(), entry));
    QCOMPARE(h.value(u"username"_s), u"<no row>"_s);
    h.click(h.find(u"closeButton"_s));
    QTRY_COMPARE(h.navigator().dialogCount(), 0);

    entry.remove(u"username"_s);
    entry.remove(u"password"_s);
    entry.remove(u"site"_s);
    h.open(new PasswordDetailsDialog(h.ui(), entry));
    QCOMPARE(h.find<QLabel>(u"dialogTitle"_s)->text(), u"Detalles"_s);
    QCOMPARE(h.value(u"username"_s), u"N/A"_s);
    // The fallback text is masked like a real password: "N/A" has three characters, so three dots
    // appear.
    QCOMPARE(h.value(u"password"_s), dots(3));
}

void TstScreenDialogs::formatsDatesInLocalTime_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("UTC across midnight") << u"2024-01-31T23:30:05.000Z"_s << u"2024-02-01 00:30"_s;
    QTest::newRow("microseconds") << u"2024-05-01T08:30:00.250731Z"_s << u"2024-05-01 09:30"_s;
    // 08:30 at +02:00 is 06:30 UTC, which is 07:30 in the test zone. Ignoring the offset would
    // give 08:30 or 09:30 instead.
    QTest::newRow("offset") << u"2024-05-01T08:30:00+02:00"_s << u"2024-05-01 07:30"_s;
    QTest::newRow("no zone is local") << u"2024-05-01T08:30:00"_s << u"2024-05-01 08:30"_s;
    // Year 987 loses its leading zero, while month, day, hour and minute keep theirs.
    QTest::newRow("short year unpadded") << u"0987-03-04T05:06:07"_s << u"987-03-04 05:06"_s;
    QTest::newRow("empty") << QString() << u"N/A"_s;
    QTest::newRow("not a date") << u"ayer"_s << u"ayer"_s;
    // Shaped like a timestamp but with an impossible month, so it is shown as stored and not
    // rolled over into the next year.
    QTest::newRow("month 13") << u"2024-13-01T00:00:00Z"_s << u"2024-13-01T00:00:00Z"_s;
}

void TstScreenDialogs::formatsDatesInLocalTime()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    // Stops the test if the zone setup did not run, and also gives the otherwise unread constant a
    // use.
    QVERIFY(kZoneFixed);
    QCOMPARE(PasswordDetailsDialog::formatDate(stored), shown);
}

void TstScreenDialogs::copiesTheRealValue()
{
    DialogHarness h;
    h.open(new PasswordDetailsDialog(h.ui(), sampleEntry()));
    // Confirms the password is still masked, so the copy below cannot be taking its text from what
    // is displayed.
    QCOMPARE(h.value(u"password"_s), dots(12));

    h.click(h.find(u"copy_password"_s));
    // Masked on screen, real on the clipboard, and kept out of clipboard history.
    QCOMPARE(h.ctx.clipboard->current, u"S3creta!abcd"_s);
    QVERIFY(h.ctx.clipboard->currentSensitive);
    // The whole list is compared, so one click must produce exactly one notice.
    QCOMPARE(h.notices, QStringList{u"Contraseña copiado. Se borrará en 50 segundos."_s});
    QCOMPARE(h.noticeColours.first(), NoticeColour::Default);

    h.click(h.find(u"copy_username"_s));
    QCOMPARE(h.ctx.clipboard->current, u"ana@example.com"_s);
    QCOMPARE(h.lastNotice(), u"Usuario copiado. Se borrará en 50 segundos."_s);
    // The clipboard empties itself (50 s, shrunk here).
    QTRY_COMPARE(h.ctx.clipboard->current, QString());
}

void TstScreenDialogs::formGeneratesShowsAndRates()
{
    DialogHarness h;
    SaveRecorder recorder;
    // No entry means the form is creating a new one; the empty category list is enough here
    // because categories play no part.
    h.open(new PasswordFormDialog(h.ui(), recorder.callback(), std::nullopt, {}));
    auto* password = h.find<QLineEdit>(u"passwordInput"_s);
    auto* meter = h.find(u"strengthMeter"_s);
    auto* label = h.find<QLabel>(u"strengthLabel"_s);
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QVERIFY(!meter->isVisible());

    h.type(password, u"abcdefgh"_s);
    QVERIFY(meter->isVisible());
    QCOMPARE(label->text(), u"Débil"_s);

    h.click(h.find(u"generateButton"_s));
    const QString generated = password->text();
    QCOMPARE(generated.size(), 20);
    // Generating reveals the password so the user can see what was made, even though the field
    // started out hidden.
    QCOMPARE(password->echoMode(), QLineEdit::Normal);
    // The text is random, so its rating may land on either of the two upper labels.
    QVERIFY(label->text() == u"Fuerte"_s || label->text() == u"Buena"_s);
    h.click(h.find(u"generateButton"_s));
    QVERIFY(password->text() != generated);

    h.click(h.find(u"togglePasswordButton"_s));
    QCOMPARE(password->echoMode(), QLineEdit::Password);

    // An emptied password hides the meter and blocks the save.
    h.replaceText(password, QString());
    QVERIFY(!meter->isVisible());
    // Site and user name are filled in so that the empty password is the sole reason for the
    // refusal.
    h.type(h.find(u"siteInput"_s), u"Sitio"_s);
    h.type(h.find(u"usernameInput"_s), u"yo"_s);
    h.click(h.find(u"saveButton"_s));
    QCOMPARE(h.notices, QStringList{u"Por favor, completa los campos obligatorios."_s});
    QVERIFY(recorder.calls.isEmpty());
}

void TstScreenDialogs::formHandsOverTypedValues()
{
    DialogHarness h;
    SaveRecorder recorder;
    h.open(new PasswordFormDialog(h.ui(), recorder.callback(), std::nullopt, categories()));
    QCOMPARE(h.find<QComboBox>(u"categorySelect"_s)->currentText(), u"Ninguna"_s);
    // Not trimmed: spaces are a value like any other.
    h.type(h.find(u"siteInput"_s), u"  "_s);
    h.type(h.find(u"usernameInput"_s), u"yo "_s);
    h.type(h.find(u"passwordInput"_s), u"clave"_s);
    h.click(h.find(u"saveButton"_s));
    QTRY_COMPARE(h.navigator().dialogCount(), 0);

    QCOMPARE(recorder.calls.size(), 1);
    const QVariantMap values = recorder.calls.first();
    // QVariantMap keeps its keys sorted, so the expected list is alphabetical and not in form
    // order. It also pins down that untouched fields are handed over, not left out.
    QCOMPARE(values.keys(),
             (QStringList{u"category_id"_s, u"notes"_s, u"password"_s, u"site"_s, u"totp"_s, u"url"_s, u"username"_s}));
    QCOMPARE(values.value(u"site"_s).toString(), u"  "_s);
    QCOMPARE(values.value(u"username"_s).toString(), u"yo "_s);
    QCOMPARE(values.value(u"notes"_s).toString(), QString());
    QCOMPARE(values.value(u"url"_s).toString(), QString());
    QVERIFY(values.value(u"category_id"_s).isNull());
    QVERIFY(h.notices.isEmpty());
}

void TstScreenDialogs::formEditKeepsUnlistedCategory()
{
    DialogHarness h;
    SaveRecorder recorder;
    Record entry = sampleEntry();
    // 99 is absent from the list given to the form, standing for an entry whose category the form
    // cannot display.
    entry.insert(u"category_id"_s, qint64(99));
    h.open(new PasswordFormDialog(h.ui(), recorder.callback(), entry, categories()));
    QCOMPARE(h.find<QLabel>(u"dialogTitle"_s)->text(), u"Editar Contraseña"_s);
    QCOMPARE(h.find<QLineEdit>(u"urlInput"_s)->text(), u"https://banco.example"_s);
    QCOMPARE(h.find<QPlainTextEdit>(u"notesInput"_s)->toPlainText(), u"PIN en el cajón"_s);
    // The stored password is rated at once.
    QVERIFY(h.find(u"strengthMeter"_s)->isVisible());
    QCOMPARE(h.find<QLabel>(u"strengthLabel"_s)->text(), u"Fuerte"_s);
    // Index -1 means nothing is selected. Falling back to index 0, "Ninguna", would silently erase
    // the category on the next save.
    QCOMPARE(h.find<QComboBox>(u"categorySelect"_s)->currentIndex(), -1);

    h.click(h.find(u"saveButton"_s));
    QTRY_COMPARE(recorder.calls.size(), 1);
    // The id comes back as the same qint64 even though the selector never had an item for it.
    QCOMPARE(recorder.calls.first().value(u"category_id"_s), QVariant(qint64(99)));
    QCOMPARE(recorder.calls.first().value(u"notes"_s).toString(), u"PIN en el cajón"_s);
}

void TstScreenDialogs::formChoosesCategory()
{
    DialogHarness h;
    SaveRecorder recorder;
    Record entry = sampleEntry();
    entry.insert(u"category_id"_s, qint64(3));
    h.open(new PasswordFormDialog(h.ui(), recorder.callback(), entry, categories()));
    auto* select = h.find<QComboBox>(u"categorySelect"_s);
    QCOMPARE(select->currentText(), u"Casa"_s);
    // The two categories plus the leading "Ninguna", which is why row 0 is the one picked below.
    QCOMPARE(select->count(), 3);

    // Open the list and pick "Ninguna", as a person would.
    h.click(select);
    QTRY_VERIFY(select->view()->isVisible());
    const QModelIndex none = select->model()->index(0, 0);
    // visualRect() is relative to the viewport, so the mouse events go to the viewport and not to
    // the view.
    const QPoint point = select->view()->visualRect(none).center();
    QTest::mouseMove(select->view()->viewport(), point);
    QTest::mouseClick(select->view()->viewport(), Qt::LeftButton, {}, point);
    QTRY_VERIFY(!select->view()->isVisible());
    QCOMPARE(select->currentText(), u"Ninguna"_s);

    h.click(h.find(u"saveButton"_s));
    QTRY_COMPARE(recorder.calls.size(), 1);
    QVERIFY(recorder.calls.first().value(u"category_id"_s).isNull());
}

void TstScreenDialogs::formReportsFailedSave()
{
    DialogHarness h;
    SaveRecorder recorder;
    recorder.failure = u"disco lleno"_s;
    // The dialog pointer is kept to check later that the same dialog, not a new one, is still open
    // after the failure.
    auto* dialog = h.open(new PasswordFormDialog(h.ui(), recorder.callback(), sampleEntry(), categories()));
    h.click(h.find(u"saveButton"_s));
    QTRY_COMPARE(h.notices, QStringList{u"Error al guardar: Exception: disco lleno"_s});
    QCOMPARE(h.noticeColours.first(), NoticeColour::Failure);
    QCOMPARE(h.dialog(), dialog);
    QCOMPARE(h.find<QLineEdit>(u"siteInput"_s)->text(), u"Banco"_s);
    // Awaited separately, because the notice may appear before the form leaves its busy state.
    QTRY_VERIFY(h.find(u"saveButton"_s)->isEnabled());
    QVERIFY(!h.find<QLineEdit>(u"siteInput"_s)->isReadOnly());
}

void TstScreenDialogs::formSavesOnceWhileBusy()
{
    DialogHarness h;
    SaveRecorder recorder;
    // Long enough for the busy checks below to run while the save is still suspended.
    recorder.delay = 300ms;
    h.open(new PasswordFormDialog(h.ui(), recorder.callback(), sampleEntry(), categories()));
    h.click(h.find(u"saveButton"_s));
    QVERIFY(h.find<QLineEdit>(u"siteInput"_s)->isReadOnly());
    QVERIFY(!h.find(u"cancelButton"_s)->isEnabled());
    QVERIFY(!h.find(u"generateButton"_s)->isEnabled());
    QVERIFY(!h.find(u"categorySelect"_s)->isEnabled());
    QVERIFY(!h.find(u"saveButton"_s)->isEnabled());
    h.click(h.find(u"saveButton"_s));
    // Counting calls before the dialog closes would prove little; once it has closed, a second
    // save from the extra click would have been recorded.
    QTRY_COMPARE(h.navigator().dialogCount(), 0);
    QCOMPARE(recorder.calls.size(), 1);
}

void TstScreenDialogs::formDismissedWhileSaving()
{
    DialogHarness h;
    SaveRecorder recorder;
    recorder.delay = 200ms;
    auto* dialog = h.open(new PasswordFormDialog(h.ui(), recorder.callback(), sampleEntry(), categories()));
    h.click(h.find(u"saveButton"_s));
    // The layer is found by walking up the parents, so the test does not depend on how many
    // widgets lie between it and the dialog. This has to happen before the dismissal, while the
    // dialog pointer is still valid.
    QWidget* layer = dialog->parentWidget();
    while (layer && !qobject_cast<DialogLayer*>(layer))
        layer = layer->parentWidget();
    QVERIFY(layer);
    // A point near the layer's corner, away from the dialog, which counts as a click outside it.
    h.click(layer, QPoint(4, 4));
    QTRY_COMPARE(h.navigator().dialogCount(), 0);
    // The save goes on and ends quietly; the dialog's step after it runs as it ends.
    QTRY_COMPARE(recorder.ended, 1);
    // Lets anything the finished save posted run before the checks, so a late notice or an extra
    // page change would be caught. Waiting for the save also keeps the recorder alive for as long
    // as the coroutine points at it.
    QVERIFY(deliverPostedEvents());
    QCOMPARE(recorder.calls.size(), 1);
    QVERIFY(h.notices.isEmpty());
    QCOMPARE(h.page()->objectName(), u"underneath"_s);
}

void TstScreenDialogs::detailsValuesAreTextForAssistiveTechnology_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("shown");
    QTest::newRow("url") << u"url"_s << u"URL"_s << u"https://banco.example"_s;
    QTest::newRow("user") << u"username"_s << u"Usuario"_s << u"ana@example.com"_s;
    // Assistive technology gets the dots too, so a hidden password is not read aloud.
    QTest::newRow("masked password") << u"password"_s << u"Contraseña"_s << dots(12);
    // The record in the test holds CR LF here, yet a single line feed is expected: the accessible
    // text counts each break as one character, unlike the "text" property, which returns the note
    // as stored.
    QTest::newRow("notes of two lines") << u"notes"_s << u"Notas"_s << u"PIN en el cajón\nllave bajo la maceta"_s;
    QTest::newRow("created") << u"created"_s << u"Creado"_s << u"2024-02-01 00:30"_s;
    QTest::newRow("modified") << u"updated"_s << u"Modificado"_s << u"2024-05-01 09:30"_s;
}

void TstScreenDialogs::detailsValuesAreTextForAssistiveTechnology()
{
    QFETCH(QString, key);
    QFETCH(QString, caption);
    QFETCH(QString, shown);
    QVERIFY(kZoneFixed);
    DialogHarness h;
    Record entry = sampleEntry();
    entry.insert(u"notes"_s, u"PIN en el cajón\r\nllave bajo la maceta"_s); // stored with CR LF
    h.open(new PasswordDetailsDialog(h.ui(), entry));

    QWidget* value = h.find(u"value_"_s + key);
    QAccessibleInterface* node = A11y::of(value);
    QCOMPARE(node->role(), QAccessible::StaticText);
    QCOMPARE(node->text(QAccessible::Name), shown);
    QCOMPARE(node->text(QAccessible::Description), caption);
    QVERIFY(node->state().focusable);
    QVERIFY(node->state().selectableText);
    QAccessibleTextInterface* text = node->textInterface();
    QVERIFY(text);
    QCOMPARE(text->characterCount(), shown.size());
    // Name and text interface must agree, since a screen reader may use either one.
    QCOMPARE(text->text(0, text->characterCount()), shown);
    // The caption labels the value.
    const auto labels = node->relations(QAccessible::Label);
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first().first->object(), h.find(u"label_"_s + key));
    // Each character has a place on screen, in the order it is read.
    const QRect first = text->characterRect(0);
    QVERIFY(first.isValid());
    // characterRect() is in screen coordinates, so the widget's own rectangle is moved there
    // before the two are compared.
    QVERIFY(value->rect().translated(value->mapToGlobal(QPoint(0, 0))).intersects(first));
    // The round trip from offset to rectangle and back must return the same character.
    QCOMPARE(text->offsetAtPoint(first.center()), 0);
}

void TstScreenDialogs::detailsValuesAreSelectedAndCopiedByKeyboard()
{
    DialogHarness h;
    Record entry = sampleEntry();
    entry.insert(u"notes"_s, u"uno\ndos"_s);
    h.open(new PasswordDetailsDialog(h.ui(), entry));
    // Tab goes from the title through the values and their buttons, in reading order.
    QTRY_COMPARE(QApplication::focusWidget(), h.find(u"closeButton"_s));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Focus starts on the close button, last in the order, so the first Tab wraps round to the
    // title.
    QCOMPARE(QApplication::focusWidget(), h.find(u"dialogTitle"_s));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), h.find(u"value_url"_s));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), h.find(u"copy_url"_s));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    auto* user = h.find(u"value_username"_s);
    QCOMPARE(QApplication::focusWidget(), user);

    // Created after the focus moves, so the events it holds come from the keys pressed below.
    A11y::EventSpy events;
    QAccessibleTextInterface* text = A11y::of(user)->textInterface();
    QCOMPARE(text->cursorPosition(), 0);
    QTest::keyClick(user, Qt::Key_Right);
    QTest::keyClick(user, Qt::Key_Right);
    QCOMPARE(text->cursorPosition(), 2);
    QVERIFY(!events.of(QAccessible::TextCaretMoved, user).isEmpty());
    QTest::keyClick(user, Qt::Key_End, Qt::ShiftModifier);
    int start = -1;
    int end = -1;
    QCOMPARE(text->selectionCount(), 1);
    text->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(2, 15));
    QVERIFY(!events.of(QAccessible::TextSelectionChanged, user).isEmpty());

    // Ctrl+C copies the selection to the clipboard that empties itself, as the copy button does.
    QTest::keyClick(user, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(h.ctx.clipboard->current, u"a@example.com"_s);
    QVERIFY(h.ctx.clipboard->currentSensitive);
    QCOMPARE(h.lastNotice(), u"Usuario copiado. Se borrará en 50 segundos."_s);

    // Ctrl+A takes it all; in the notes Down goes to the second line.
    QTest::keyClick(user, Qt::Key_A, Qt::ControlModifier);
    text->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(0, 15));
    auto* notes = h.find(u"value_notes"_s);
    notes->setFocus(Qt::TabFocusReason);
    // From the start of "uno" the caret moves to offset 4, the start of "dos". Had it stayed on
    // the first line, the copy below would give "uno".
    QTest::keyClick(notes, Qt::Key_Down);
    QTest::keyClick(notes, Qt::Key_End, Qt::ShiftModifier);
    QTest::keyClick(notes, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(h.ctx.clipboard->current, u"dos"_s);
    QCOMPARE(h.lastNotice(), u"Notas copiado. Se borrará en 50 segundos."_s);

    // Escape still closes the dialog from a value.
    QTest::keyClick(notes, Qt::Key_Escape);
    QTRY_COMPARE(h.navigator().dialogCount(), 0);
}

void TstScreenDialogs::detailsButtonsSayWhatTheyDo()
{
    DialogHarness h;
    h.open(new PasswordDetailsDialog(h.ui(), sampleEntry()));
    // UTF-16 literals keep the accented captions intact in a plain constant array; they become
    // QString at the point of use.
    const std::pair<const char16_t*, const char16_t*> copies[] = {{u"copy_url", u"Copiar URL"},
                                                                  {u"copy_username", u"Copiar usuario"},
                                                                  {u"copy_password", u"Copiar contraseña"},
                                                                  {u"copy_notes", u"Copiar notas"}};
    for (const auto& [name, said] : copies) {
        QAccessibleInterface* button = A11y::of(h.find(QString::fromUtf16(name)));
        QCOMPARE(button->role(), QAccessible::Button);
        QCOMPARE(button->text(QAccessible::Name), QString::fromUtf16(said));
    }

    // The show/hide button says what it will do, and the value read out follows it.
    auto* toggle = h.find<QAbstractButton>(u"togglePasswordButton"_s);
    QCOMPARE(A11y::of(toggle)->text(QAccessible::Name), u"Mostrar contraseña"_s);
    A11y::EventSpy events;
    toggle->setFocus(Qt::TabFocusReason);
    QTest::keyClick(toggle, Qt::Key_Return);
    QCOMPARE(A11y::of(toggle)->text(QAccessible::Name), u"Ocultar contraseña"_s);
    QCOMPARE(A11y::of(h.find(u"value_password"_s))->text(QAccessible::Name), u"S3creta!abcd"_s);
    // The value's accessible name is its displayed text, so unmasking must announce a name change
    // or a screen reader would keep the dots.
    QVERIFY(!events.of(QAccessible::NameChanged, h.find(u"value_password"_s)).isEmpty());

    // Enter on a copy button copies, as a click does.
    auto* copy = h.find(u"copy_username"_s);
    copy->setFocus(Qt::TabFocusReason);
    QTest::keyClick(copy, Qt::Key_Return);
    QCOMPARE(h.ctx.clipboard->current, u"ana@example.com"_s);
}

void TstScreenDialogs::formNamesTheCategoryAndRatesAloud()
{
    DialogHarness h;
    SaveRecorder recorder;
    Record entry = sampleEntry();
    entry.insert(u"category_id"_s, qint64(3));
    h.open(new PasswordFormDialog(h.ui(), recorder.callback(), entry, categories()));

    // The selector is the category, its choice the value.
    QAccessibleInterface* category = A11y::of(h.find(u"categorySelect"_s));
    QCOMPARE(category->role(), QAccessible::ComboBox);
    QCOMPARE(category->text(QAccessible::Name), u"Categoría"_s);
    QCOMPARE(category->text(QAccessible::Value), u"Casa"_s);
    // Opens the list through the accessibility action, the route a screen reader takes, with no
    // mouse or key involved.
    category->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    auto* select = h.find<QComboBox>(u"categorySelect"_s);
    QTRY_VERIFY(select->view()->isVisible());
    QVERIFY(category->state().expanded);
    QCOMPARE(category->child(0)->object(), select->view());
    // Closes the popup so it does not stay over the form for the remaining checks.
    select->hidePopup();

    // The strength bar reads as a progress bar whose description is the rating.
    QAccessibleInterface* bar = nullptr;
    // The meter is a container, so its accessible tree is searched by role and the bar may sit at
    // any depth.
    for (QAccessibleInterface* node : A11y::tree(A11y::of(h.find(u"strengthMeter"_s)))) {
        if (node->role() == QAccessible::ProgressBar)
            bar = node;
    }
    QVERIFY(bar);
    QCOMPARE(bar->text(QAccessible::Name), u"Seguridad de la contraseña"_s);
    QCOMPARE(bar->text(QAccessible::Description), u"Fuerte"_s);
    QVERIFY(bar->valueInterface()->currentValue().toInt() > 50);
    // The same `bar` is read again after the edit: the meter has to update in place, and its
    // number must cross the midpoint together with the label.
    h.replaceText(h.find(u"passwordInput"_s), u"abcdefgh"_s);
    QCOMPARE(bar->text(QAccessible::Description), u"Débil"_s);
    QVERIFY(bar->valueInterface()->currentValue().toInt() < 50);
    // The notes field is named by its caption.
    QCOMPARE(A11y::of(h.find(u"notesInput"_s))->text(QAccessible::Name), u"Notas (opcional)"_s);
}

// Supplies main(), creating the QApplication that widgets need and running the slots in
// declaration order. The moc output is included after it because the Q_OBJECT class is defined in
// a source file and not in a header.
QTEST_MAIN(TstScreenDialogs)
#include "tst_screen_dialogs.moc"
