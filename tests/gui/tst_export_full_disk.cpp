/*
 * Checks what an export does when the disk has no room left, by giving it a tiny tmpfs that holds
 * an earlier export and is then filled up. One test calls the writer directly, the other goes
 * through the settings screen with its warning and save dialogs. Both then look for the system's
 * text for ENOSPC, the unchanged bytes of the earlier export and a folder with nothing new in it.
 * Where the mount fails, both skip.
 */
#include "settings_test_helpers.h"

#include "platform/owner_only_file.h"
#include "protocol/errors.h"
#include "test_files.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace SettingsTest;

namespace {

const QByteArray kOldExport = "site,url,username,password,notes,category\r\nviejo.es,,ana,1234,,";

// A small file system of its own with an earlier export in it and no byte left. Needs to be able to
// mount (the test runs in a user and mount namespace of its own where the system allows one).
class FullDisk
{
public:
    explicit FullDisk(const QString& folder)
        : m_folder(folder)
    {
        QDir().mkpath(folder);
        m_mounted = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=64k,mode=0700") == 0;
        if (!m_mounted)
            return;
        QFile old(exportPath());
        old.open(QIODevice::WriteOnly);
        // Goes in before the filler, while there is still room for it.
        old.write(kOldExport);
        old.close();
        const int fd = ::open(QFile::encodeName(folder + u"/filler"_s).constData(), O_WRONLY | O_CREAT, 0600);
        const QByteArray block(512, 'f');
        // Ends at the first write that returns 0 or -1. With 64k in total that comes after 128
        // blocks of 512 bytes at the latest.
        while (::write(fd, block.constData(), size_t(block.size())) > 0) {
        }
        ::close(fd);
    }
    ~FullDisk()
    {
        // MNT_DETACH takes the mount out of the tree at once, even if a file in it is still open.
        // Both tests declare the disk after the object that owns its parent folder, so the unmount
        // comes first.
        if (m_mounted)
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    }

    bool mounted() const { return m_mounted; }
    QString exportPath() const { return m_folder + u"/export.csv"_s; }
    // Hidden files are listed too, so a leftover temporary file with a leading dot would show up
    // in the comparison.
    QStringList files() const { return QDir(m_folder).entryList(QDir::Files | QDir::Hidden | QDir::System); }

private:
    QString m_folder;
    bool m_mounted = false;
};

} // namespace

// An export that cannot be written leaves the earlier file as it was and says so on screen.
class TstExportFullDisk : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writerLeavesEarlierFileUntouched();
    void exportFlowShowsFailure();
};

void TstExportFullDisk::writerLeavesEarlierFileUntouched()
{
    TestContext test;
    FullDisk disk(test.folder() + u"/disk"_s);
    if (!disk.mounted())
        QSKIP("no file system can be mounted here");

    QString message;
    try {
        writeOwnerOnlyFile(disk.exportPath(), QByteArray(16 * 1024, 'x'));
    } catch (const AppError& error) {
        message = error.message();
    }
    QCOMPARE(message, qt_error_string(ENOSPC));
    QCOMPARE(readFile(disk.exportPath()), kOldExport);
    // No half-written temporary file is left beside it.
    QCOMPARE(disk.files(), (QStringList{u"export.csv"_s, u"filler"_s}));
}

void TstExportFullDisk::exportFlowShowsFailure()
{
    ScreenHarness h;
    FullDisk disk(h.ctx.folder() + u"/disk"_s);
    if (!disk.mounted())
        QSKIP("no file system can be mounted here");
    storeVault(h);
    h.ctx.authenticator->verifies = true;
    const VaultKey key = ScreenHarness::randomKey();
    // The passwords alone make 20 × 300 = 6000 characters, which the full disk cannot take.
    for (int i = 0; i < 20; ++i)
        h.addEntry(
            key,
            {{u"site"_s, u"sitio%1.es"_s.arg(i)}, {u"username"_s, u"ana"_s}, {u"password"_s, u"x"_s.repeated(300)}});
    h.ctx.fileDialogs->saveAnswers.push_back(disk.exportPath());
    QVERIFY(openSettings(h, key));
    ConsoleCapture console;

    h.click(tile(h, u"exportTile"_s));
    QVERIFY(dialogIs(h, u"exportWarningDialog"_s));
    h.click(h.find(u"confirmButton"_s));
    QTRY_COMPARE(h.notices.size(), 1);
    QTRY_VERIFY(tile(h, u"exportTile"_s)->isEnabled());

    const QString failure = qt_error_string(ENOSPC);
    QCOMPARE(h.notices,
             QStringList{u"Error durante la exportación: Exception: no se pudo escribir el archivo: "_s + failure});
    QCOMPARE(h.noticeColours, QList<NoticeColour>{NoticeColour::Failure});
    QCOMPARE(console.lines(), QStringList{u"Error al escribir el archivo: "_s + failure});
    QCOMPARE(readFile(disk.exportPath()), kOldExport);
    QCOMPARE(disk.files(), (QStringList{u"export.csv"_s, u"filler"_s}));
}

QTEST_MAIN(TstExportFullDisk)
#include "tst_export_full_disk.moc"
