// One-time codes on screen: the secret in the form (typed, pasted or read from a QR image), the
// current code and its countdown in the details, and the mark on the home list.
#include "screen_harness.h"

#include "crypto/totp.h"
#include "protocol/errors.h"
#include "screens/home_page.h"
#include "screens/password_details_dialog.h"
#include "screens/password_form_dialog.h"
#include "screens/password_list_model.h"

#include <QAbstractItemModel>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

using namespace Qt::StringLiterals;

namespace {

// RFC 6238's SHA1 seed: its codes at known times are in the RFC.
const QByteArray kSeed = "12345678901234567890";
// The 20 bytes of the seed become 32 base32 characters, beginning with GEZD. The seed is defined
// above in the same file, so it is initialised before this string is built from it.
const QString kSecretUri =
    u"otpauth://totp/ACME:ana?secret=%1&issuer=ACME&algorithm=SHA1&digits=6&period=30"_s.arg(Totp::toBase32(kSeed));

// The canonical address of what the user typed.
QString canonical(const QString& typed)
{
    // Uses the application's own parser and writer, so a comparison with it proves that the form
    // normalises what it stores, not what the normal form looks like.
    return Totp::toUri(Totp::parse(typed));
}

// What a form handed to its onSave.
struct SaveRecorder
{
    QList<QVariantMap> calls;
    // The callback keeps a pointer to this recorder, so it must not be called once the recorder is
    // gone.
    PasswordFormDialog::OnSave callback()
    {
        // The coroutine never suspends: it notes the values and finishes within the call, so the
        // form sees its save completed at once.
        return [this](QVariantMap values) -> QCoro::Task<> {
            calls.append(values);
            co_return;
        };
    }
};

// A complete row as the details dialog takes it, without any database behind it. Only the secret
// varies: a null value for an entry without codes, an address, or a text that cannot be parsed.
Record entryWithSecret(const QVariant& totp)
{
    return {{u"id"_s, qint64(7)},
            {u"uuid"_s, u"3f0c9d1e-0000-4000-8000-000000000007"_s},
            {u"category_id"_s, QVariant()},
            {u"site"_s, u"Banco"_s},
            {u"username"_s, u"ana@example.com"_s},
            {u"password"_s, u"S3creta!abcd"_s},
            {u"notes"_s, QString()},
            {u"url"_s, QString()},
            {u"totp"_s, totp},
            {u"is_deleted"_s, qint64(0)},
            {u"created_at"_s, u"2024-01-31T23:30:05.000Z"_s},
            {u"updated_at"_s, u"2024-05-01T08:30:00.250Z"_s}};
}

// A picture of a QR code holding `text`, as a phone's screenshot would show it: white around it.
QString writeQrImage(const QTemporaryDir& dir, const QString& name, const QString& text)
{
    // The margin counts in QR modules, and four is the quiet zone the QR standard asks for; a
    // reader may miss a code without it.
    const ZXing::BitMatrix matrix =
        ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(4).encode(text.toStdString(), 300, 300);
    QImage image(matrix.width(), matrix.height(), QImage::Format_Grayscale8);
    for (int y = 0; y < matrix.height(); ++y) {
        // A set bit in the matrix is a dark module, hence black for true.
        for (int x = 0; x < matrix.width(); ++x)
            image.setPixel(x, y, matrix.get(x, y) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    }
    const QString path = dir.filePath(name);
    // An empty path tells the caller that the picture could not be written.
    return image.save(path) ? path : QString();
}

// Adds a plain bottom page to the common harness, so that dialogs have something to open above,
// and gives short access to the clock and the code row.
struct Harness : ScreenHarness
{
    Harness()
    {
        auto* page = new QWidget;
        page->setObjectName(u"underneath"_s);
        window.showFirstPage(page);
    }
    PasswordFormDialog* openForm(SaveRecorder& recorder, std::optional<Record> entry = std::nullopt)
    {
        auto* form = new PasswordFormDialog(ui(), recorder.callback(), std::move(entry), {});
        navigator().showDialog(form);
        return form;
    }
    // Fills the other three fields, so that in these tests the one-time secret alone decides
    // whether a save goes through.
    void fillRequired()
    {
        type(find(u"siteInput"_s), u"Banco"_s);
        type(find(u"usernameInput"_s), u"ana"_s);
        type(find(u"passwordInput"_s), u"clave"_s);
    }
    // The test clock counts microseconds: 58.2 s becomes 58200000. Even 1111111109.5 s stays far
    // below the limit up to which a double holds whole numbers exactly.
    void setClockSeconds(double seconds) { ctx.clock.set(qint64(seconds * 1e6)); }
    // The text as displayed, in two groups of three digits; the clipboard gets it without the
    // space.
    QString code() { return find<QLabel>(u"value_totp"_s)->text(); }
    QString countdown() { return find<QLabel>(u"totpCountdown"_s)->text(); }
};

} // namespace

// Each test, and each data row, builds its own harness, so the clock, the clipboard and the
// notices start afresh every time.
class TstOneTimeCodes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs the functions by name: the one ending in _data fills a table, and its partner
    // runs once for each row.
    void formStoresTheSecretInItsCanonicalForm_data();
    void formStoresTheSecretInItsCanonicalForm();
    void formRefusesWhatIsNoSecret_data();
    void formRefusesWhatIsNoSecret();
    void formReadsTheSecretFromAQrImage();
    void formSaysWhyAnImageGaveNoSecret_data();
    void formSaysWhyAnImageGaveNoSecret();
    void detailsCountDownAndChangeAtThePeriod();
    void detailsCopyTheCodeOfTheMoment();
    void detailsWithoutOrWithAnUnreadableSecret();
    void homeMarksEntriesWithCodesAndOpensThem();
};

void TstOneTimeCodes::formStoresTheSecretInItsCanonicalForm_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::newRow("nothing") << QString() << QString();
    QTest::newRow("blanks only") << u"   "_s << QString();
    // Typed as people copy it from a web page. Without the spaces and in upper case it is the same
    // 32 characters as the expected secret.
    QTest::newRow("bare secret, spaced and lower case")
        << u"gezd gnbv gy3t qojq gezd gnbv gy3t qojq"_s << canonical(u"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"_s);
    // Eight digits are accepted and must survive the normalising; the refusals below show that
    // seven are not.
    QTest::newRow("address") << u"otpauth://totp/ACME:ana?secret=JBFHX9CSUMMI2IFV&digits=8"_s
                             << canonical(u"otpauth://totp/ACME:ana?secret=JBFHX9CSUMMI2IFV&digits=8"_s);
}

void TstOneTimeCodes::formStoresTheSecretInItsCanonicalForm()
{
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    Harness h;
    SaveRecorder recorder;
    h.openForm(recorder);
    auto* totp = h.find<QLineEdit>(u"totpInput"_s);
    // Masked like the password until shown.
    QCOMPARE(totp->echoMode(), QLineEdit::Password);
    h.click(h.find(u"toggleTotpButton"_s));
    QCOMPARE(totp->echoMode(), QLineEdit::Normal);
    // The button's name tells what the next press does, so once the secret is shown it offers to
    // hide it.
    QCOMPARE(h.find(u"toggleTotpButton"_s)->accessibleName(), u"Ocultar código de un solo uso"_s);
    h.fillRequired();
    if (!typed.isEmpty())
        h.type(totp, typed);
    h.click(h.find(u"saveButton"_s));
    QVERIFY(noDialog(h));
    // Exactly one call, so a save that ran twice would be caught too.
    QCOMPARE(recorder.calls.size(), 1);
    QCOMPARE(recorder.calls.first().value(u"totp"_s).toString(), stored);
}

void TstOneTimeCodes::formRefusesWhatIsNoSecret_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    // The digit 1 is not in the base32 alphabet, which has A to Z and 2 to 7.
    QTest::newRow("not base32") << u"mi-clave-1"_s << u"La clave del código de un solo uso no es válida"_s;
    // The secret in this address is valid; the hotp type alone gets it refused.
    QTest::newRow("counter codes") << u"otpauth://hotp/ana?secret=JBFHX9CSUMMI2IFV&counter=3"_s
                                   << u"Los códigos por contador (HOTP) no son compatibles"_s;
    QTest::newRow("seven digits") << u"otpauth://totp/ana?secret=JBFHX9CSUMMI2IFV&digits=7"_s
                                  << u"debe tener 6 u 8 cifras"_s;
}

// Nothing that is not a secret is handed over; the form says why under the field, keeps what was
// typed and stays open.
void TstOneTimeCodes::formRefusesWhatIsNoSecret()
{
    QFETCH(QString, typed);
    QFETCH(QString, message);
    Harness h;
    SaveRecorder recorder;
    h.openForm(recorder);
    h.fillRequired();
    auto* totp = h.find<QLineEdit>(u"totpInput"_s);
    h.type(totp, typed);
    h.click(h.find(u"saveButton"_s));
    // A save that was merely postponed would reach the recorder here, before the check that
    // nothing was handed over.
    QVERIFY(deliverPostedEvents());
    QVERIFY(recorder.calls.isEmpty());
    QVERIFY(dialogIs(h, u"passwordFormDialog"_s));
    auto* problem = h.find<QLabel>(u"totpProblem"_s);
    QVERIFY(problem->isVisible());
    // Contains, not equals: a row may give just the telling part of the message, as the one for
    // seven digits does.
    QVERIFY2(problem->text().contains(message), qPrintable(problem->text()));
    QVERIFY(h.lastNotice().contains(message));
    QCOMPARE(totp->text(), typed);
    // Focus goes back to the faulty field and its accessible description carries the reason, so a
    // screen reader user hears it as well.
    QVERIFY(totp->hasFocus());
    QVERIFY(totp->accessibleDescription().contains(message));

    // Mended, it saves; the problem goes as soon as the text changes.
    h.replaceText(totp, u"JBFHX9CSUMMI2IFV"_s);
    // Checked before saving again: the edit itself hides the message, not the next successful
    // check.
    QVERIFY(!problem->isVisible());
    h.click(h.find(u"saveButton"_s));
    QVERIFY(noDialog(h));
    QCOMPARE(recorder.calls.size(), 1);
    QCOMPARE(recorder.calls.first().value(u"totp"_s).toString(), canonical(u"JBFHX9CSUMMI2IFV"_s));
}

void TstOneTimeCodes::formReadsTheSecretFromAQrImage()
{
    QTemporaryDir dir;
    const QString image = writeQrImage(dir, u"codigo.png"_s, kSecretUri);
    QVERIFY(!image.isEmpty());
    Harness h;
    // The file dialog's answer has to be queued before the button is pressed.
    h.ctx.fileDialogs->openAnswers.push_back(image);
    SaveRecorder recorder;
    h.openForm(recorder);
    h.fillRequired();
    h.click(h.find(u"readQrButton"_s));
    auto* totp = h.find<QLineEdit>(u"totpInput"_s);
    // The image is read asynchronously, hence the retry. The field takes the text of the code just
    // as it stands; it is brought into canonical form when the form saves, as the last line
    // checks.
    QTRY_COMPARE(totp->text(), kSecretUri);
    QCOMPARE(h.ctx.fileDialogs->openCalls.size(), 1);
    QCOMPARE(h.ctx.fileDialogs->openCalls.first().extension, u"image"_s);
    QCOMPARE(h.lastNotice(), u"Código QR leído."_s);
    // Reading from an image must not uncover the secret: the field stays masked although nobody
    // typed in it.
    QCOMPARE(totp->echoMode(), QLineEdit::Password);
    QVERIFY(h.find(u"readQrButton"_s)->isEnabled());
    h.click(h.find(u"saveButton"_s));
    QVERIFY(noDialog(h));
    QCOMPARE(recorder.calls.first().value(u"totp"_s).toString(), canonical(kSecretUri));
}

void TstOneTimeCodes::formSaysWhyAnImageGaveNoSecret_data()
{
    QTest::addColumn<QString>("content"); // "qr:<text>", "blank" or "not an image"
    QTest::addColumn<QString>("notice");
    QTest::newRow("no code") << u"blank"_s << u"La imagen no contiene ningún código QR legible."_s;
    QTest::newRow("not an image") << u"not an image"_s << u"No se pudo abrir la imagen."_s;
    QTest::newRow("another kind of code")
        << u"qr:https://example.com/"_s
        << u"El código QR de la imagen no es de un código de un solo uso (otpauth://)."_s;
    QTest::newRow("counter code") << u"qr:otpauth://hotp/ana?secret=JBFHX9CSUMMI2IFV&counter=1"_s
                                  << u"Los códigos por contador (HOTP) no son compatibles"_s;
}

void TstOneTimeCodes::formSaysWhyAnImageGaveNoSecret()
{
    QFETCH(QString, content);
    QFETCH(QString, notice);
    QTemporaryDir dir;
    QString path;
    if (content.startsWith(u"qr:"_s)) {
        path = writeQrImage(dir, u"codigo.png"_s, content.mid(3));
    } else if (content == u"blank"_s) {
        QImage blank(400, 300, QImage::Format_RGB32);
        blank.fill(Qt::white);
        // The temporary painter is destroyed at the end of this statement, so it has let go of the
        // image before it is saved. The drawn words make it a picture with content, yet without a
        // code.
        QPainter(&blank).drawText(20, 150, u"Sin código"_s);
        path = dir.filePath(u"blanco.png"_s);
        QVERIFY(blank.save(path));
    } else {
        // The name ends in .png although the content is plain text, so it is the decoding that
        // fails and not the choice of file.
        path = dir.filePath(u"notas.png"_s);
        // Goes out of scope at the end of this block, which flushes and closes it before the form
        // opens the same path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("esto no es una imagen");
    }
    Harness h;
    h.ctx.fileDialogs->openAnswers.push_back(path);
    SaveRecorder recorder;
    h.openForm(recorder);
    auto* totp = h.find<QLineEdit>(u"totpInput"_s);
    // Typed first, so that a failed reading has something it could wrongly overwrite.
    h.type(totp, u"JBFHX9CSUMMI2IFV"_s);
    h.click(h.find(u"readQrButton"_s));
    QTRY_VERIFY(h.lastNotice().contains(notice));
    // The button coming back shows that the reading has ended, so the field can be checked after
    // it.
    QTRY_VERIFY(h.find(u"readQrButton"_s)->isEnabled());
    // What was typed stays unless a readable secret replaces it.
    if (!content.contains(u"hotp"_s))
        QCOMPARE(totp->text(), u"JBFHX9CSUMMI2IFV"_s);
    QVERIFY(recorder.calls.isEmpty());
}

// RFC 6238's SHA1 codes for 59 s and 1111111109 s (the last six of 94287082 and 07081804).
void TstOneTimeCodes::detailsCountDownAndChangeAtThePeriod()
{
    Harness h;
    // Periods last 30 s, so this one runs from 30 to 60. Of it 1.8 s are left, which the countdown
    // rounds up to 2.
    h.setClockSeconds(58.2);
    h.navigator().showDialog(new PasswordDetailsDialog(h.ui(), entryWithSecret(kSecretUri)));
    QCOMPARE(h.code(), u"287 082"_s);
    QCOMPARE(h.countdown(), u"2 s"_s);
    QCOMPARE(h.find(u"totpCountdown"_s)->accessibleName(), u"Cambia en 2 segundos"_s);
    // Only the clock moves; the dialog has to notice it on its own next refresh, which is why the
    // countdown is polled and not read at once.
    h.setClockSeconds(59.0);
    QTRY_COMPARE(h.countdown(), u"1 s"_s);
    QCOMPARE(h.code(), u"287 082"_s);
    // The period ends: the next refresh shows the next code and a full countdown.
    h.setClockSeconds(60.0);
    QTRY_COMPARE(h.countdown(), u"30 s"_s);
    // The expected code is computed with the same functions the application uses; the next line
    // makes sure that it really is a different one.
    QCOMPARE(h.code(), Totp::grouped(Totp::code(Totp::parse(kSecretUri), 60)));
    QVERIFY(h.code() != u"287 082"_s);
    // Half a second before a period ends, since 1111111110 is a multiple of 30.
    h.setClockSeconds(1111111109.5);
    QTRY_COMPARE(h.code(), u"081 804"_s);
}

void TstOneTimeCodes::detailsCopyTheCodeOfTheMoment()
{
    Harness h;
    h.setClockSeconds(59.0);
    h.navigator().showDialog(new PasswordDetailsDialog(h.ui(), entryWithSecret(kSecretUri)));
    auto* copy = h.find(u"copy_totp"_s);
    QCOMPARE(copy->accessibleName(), u"Copiar código de un solo uso"_s);
    h.click(copy);
    QCOMPARE(h.ctx.clipboard->current, u"287082"_s);
    // The copy has to be marked as sensitive, like that of a password.
    QVERIFY(h.ctx.clipboard->currentSensitive);
    QCOMPARE(h.lastNotice(), u"Código de un solo uso copiado. Se borrará en 50 segundos."_s);
    // Copied after the period ended, it is the new code, whatever the screen showed last.
    h.setClockSeconds(1111111109.0);
    h.click(copy);
    // The leading zero has to survive, so the code must be handled as text and not as a number.
    QCOMPARE(h.ctx.clipboard->current, u"081804"_s);
    // The notice speaks of 50 seconds, but this check gives up after 5 by default: it relies on
    // the harness running the application's timers faster.
    QTRY_COMPARE(h.ctx.clipboard->current, QString());
}

void TstOneTimeCodes::detailsWithoutOrWithAnUnreadableSecret()
{
    Harness h;
    h.navigator().showDialog(new PasswordDetailsDialog(h.ui(), entryWithSecret(QVariant())));
    // With no secret stored the whole row is absent, not just empty.
    QVERIFY(!h.find(u"row_totp"_s));
    h.click(h.find(u"closeButton"_s));
    QVERIFY(noDialog(h));
    // A stored value that is no secret still gets its row, so the user learns of the problem, but
    // no copy button, as there is no code to copy.
    h.navigator().showDialog(new PasswordDetailsDialog(h.ui(), entryWithSecret(u"[Error de descifrado]"_s)));
    QVERIFY(h.find(u"row_totp"_s));
    QVERIFY(!h.find(u"copy_totp"_s));
    QCOMPARE(h.find<QLabel>(u"value_totp"_s)->text(),
             u"No se puede generar el código: la clave guardada no es válida."_s);
}

void TstOneTimeCodes::homeMarksEntriesWithCodesAndOpensThem()
{
    Harness h;
    h.setClockSeconds(59.0);
    // The entries are written with the same key that opens the home screen; another key could not
    // read them.
    const VaultKey key = ScreenHarness::randomKey();
    h.addEntry(key,
               {{u"site"_s, u"Banco"_s}, {u"username"_s, u"ana"_s}, {u"password"_s, u"p1"_s}, {u"totp"_s, kSecretUri}});
    h.addEntry(key, {{u"site"_s, u"Correo"_s}, {u"username"_s, u"ana"_s}, {u"password"_s, u"p2"_s}});
    h.openHome(key);
    // The order matters below: row 0 is the entry with a secret, row 1 the one without.
    QCOMPARE(h.shownSites(), (QStringList{u"Banco"_s, u"Correo"_s}));
    QAbstractItemModel* model = h.list()->model();
    QCOMPARE(model->index(0, 0).data(PasswordListModel::HasTotpRole).toBool(), true);
    QCOMPARE(model->index(1, 0).data(PasswordListModel::HasTotpRole).toBool(), false);
    // The mark is an icon to the eye, so the accessible text has to say it in words.
    QCOMPARE(model->index(0, 0).data(Qt::AccessibleTextRole).toString(), u"Banco, con código de un solo uso"_s);
    QCOMPARE(model->index(1, 0).data(Qt::AccessibleTextRole).toString(), u"Correo"_s);

    // The search looks at sites and user names, never at the secret.
    h.type(h.find(u"searchField"_s), u"JBSW"_s);
    QTRY_COMPARE(h.shownSites(), QStringList());
    // These four letters are the start of the secret in row 0, so a search that looked into it
    // would bring that entry up.
    h.replaceText(h.find(u"searchField"_s), u"GEZD"_s);
    QTRY_COMPARE(h.shownSites(), QStringList());
    h.replaceText(h.find(u"searchField"_s), QString());
    QTRY_COMPARE(h.shownSites().size(), 2);

    h.clickRow(0);
    QVERIFY(dialogIs(h, u"passwordDetailsDialog"_s));
    QCOMPARE(h.code(), u"287 082"_s);

    // Edited, the entry keeps its secret.
    h.click(h.find(u"editButton"_s));
    QVERIFY(dialogIs(h, u"passwordFormDialog"_s));
    QCOMPARE(h.find<QLineEdit>(u"totpInput"_s)->text(), kSecretUri);
    // Only the password changes. The secret has to travel from the record into the form and back
    // on its own, and the code shown after reopening proves that it did.
    h.replaceText(h.find(u"passwordInput"_s), u"p1-nueva"_s);
    h.click(h.find(u"saveButton"_s));
    QVERIFY(noDialog(h));
    QTRY_COMPARE(h.shownSites().size(), 2);
    h.clickRow(0);
    QVERIFY(dialogIs(h, u"passwordDetailsDialog"_s));
    QCOMPARE(h.code(), u"287 082"_s);
}

QTEST_MAIN(TstOneTimeCodes)
#include "tst_one_time_codes.moc"
