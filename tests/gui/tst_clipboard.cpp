/*
 * Checks that a copied secret leaves the clipboard by itself. Two tests drive the clipboard
 * manager against a recording clipboard, with the 50 s delay scaled down by the factor given to
 * the test context, and compare the recorded contents over time. The last one goes through the
 * real system clipboard and inspects the MIME data it publishes.
 */
#include "device/clipboard_manager.h"
#include "platform/clipboard.h"
#include "test_context.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>

using namespace Qt::StringLiterals;

class TstClipboard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clearsFiftySecondsAfterTheLastCopy();
    void clearsWhateverIsThere();
    void systemClipboardMarksTheValueSecret();
};

void TstClipboard::clearsFiftySecondsAfterTheLastCopy()
{
    TestContext ctx(0.04); // 50 s = 2 s
    ConsoleCapture console;
    ClipboardManager manager(ctx.context());

    manager.copy(u"usuario@example.com"_s);
    QCOMPARE(ctx.clipboard->current, u"usuario@example.com"_s);
    QVERIFY(ctx.clipboard->currentSensitive);
    QTest::qWait(1000); // "30 seconds later"
    manager.copy(u"s3cr3t-ñ"_s);
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    QCOMPARE(ctx.clipboard->current, u"s3cr3t-ñ"_s);

    // The first copy's clear would have come by now: it was cancelled.
    QTest::qWait(1300);
    // This is 2300 ms after the first copy, past its 2000 ms limit, but only 1300 ms after the
    // second, whose clear is due at 2000 ms.
    QCOMPARE(ctx.clipboard->current, u"s3cr3t-ñ"_s);

    QTRY_VERIFY_WITH_TIMEOUT(ctx.clipboard->current.isEmpty(), 6000);
    QVERIFY(sinceSecond.elapsed() >= 2000);
    // Leaves time for a surplus second clear to show up in the history.
    QTest::qWait(500);
    QCOMPARE(ctx.clipboard->history, (QStringList{u"usuario@example.com"_s, u"s3cr3t-ñ"_s, QString()})); // cleared once
    QCOMPARE(console.lines(), QStringList{u"Portapapeles limpiado automáticamente."_s});
    QVERIFY(!manager.isClearPending());
}

void TstClipboard::clearsWhateverIsThere()
{
    TestContext ctx(0.01); // 50 s = 500 ms
    ClipboardManager manager(ctx.context());
    manager.copy(u"clave"_s);
    // Replaces the content behind the manager's back; the pending clear must still run.
    ctx.clipboard->setText(u"copiado por otro programa"_s);
    QTRY_VERIFY_WITH_TIMEOUT(ctx.clipboard->current.isEmpty(), 5000);
    QCOMPARE(ctx.clipboard->history.last(), QString()); // empty text, not the earlier content
}

void TstClipboard::systemClipboardMarksTheValueSecret()
{
    SystemClipboard clipboard;
    clipboard.setSensitiveText(u"contraseña"_s);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    QCOMPARE(data->text(), u"contraseña"_s);
    // Clipboard history tools that know this hint, such as KDE's, keep the value out of their
    // history.
    QCOMPARE(data->data(u"x-kde-passwordManagerHint"_s), QByteArray("secret"));

    clipboard.setText(QString());
    QCOMPARE(clipboard.text(), QString());
}

QTEST_MAIN(TstClipboard)
#include "tst_clipboard.moc"
