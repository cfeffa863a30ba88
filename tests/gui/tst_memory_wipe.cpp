#include "settings_test_helpers.h"

#include "crypto/crypto_service.h"
#include "crypto/secure_memory.h"
#include "protocol/random_source.h"
#include "screens/login_screen.h"
#include "shell/auto_lock_service.h"

#include <QDir>
#include <QFile>
#include <QThreadPool>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace SettingsTest;

namespace {

// The secrets of the test are made at run time and kept only masked (xor kMask), so that the only
// clear copies in the process are the ones the program made. A clear copy exists briefly while a
// secret is typed or stored, and is wiped by the test right after.
constexpr std::uint8_t kMask = 0xA5;

struct Marker
{
    QString name;
    QByteArray maskedUtf8;
    QByteArray maskedUtf16;
};

QByteArray masked(const QByteArray& clear)
{
    QByteArray out(clear.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < clear.size(); ++i)
        out[i] = char(std::uint8_t(clear[i]) ^ kMask);
    return out;
}

// 20 random letters and digits after a readable prefix: never in any file of the program.
Marker makeMarker(const QString& name)
{
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::array<std::uint8_t, 20> random{};
    systemRandom().fill(random);
    QString clear = u"Zq"_s;
    for (const std::uint8_t b : random)
        clear.append(QChar::fromLatin1(kAlphabet[b % (sizeof kAlphabet - 1)]));
    QByteArray utf8 = clear.toUtf8();
    QByteArray utf16(reinterpret_cast<const char*>(clear.utf16()), clear.size() * 2);
    Marker marker{name, masked(utf8), masked(utf16)};
    wipeText(clear);
    secureWipe(utf8);
    secureWipe(utf16);
    return marker;
}

// A clear copy for the moment it is needed; the caller wipes it with wipeText.
QString reveal(const Marker& marker)
{
    QByteArray utf8 = marker.maskedUtf8;
    for (char& c : utf8)
        c = char(std::uint8_t(c) ^ kMask);
    QString text = QString::fromUtf8(utf8);
    secureWipe(utf8);
    return text;
}

struct Hit
{
    QString marker;
    QString encoding;
    QString region;
};

// Every readable mapping of this process, read through /proc/self/mem (which reports unreadable
// pages as errors instead of faulting), searched for each marker in UTF-8 and UTF-16.
QList<Hit> scanOwnMemory(const QList<Marker>& markers)
{
    QList<Hit> hits;
    QFile maps(u"/proc/self/maps"_s);
    if (!maps.open(QIODevice::ReadOnly))
        return hits;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return hits;
    constexpr std::size_t kChunk = 1 << 20;
    constexpr std::size_t kOverlap = 128;
    std::vector<std::uint8_t> buffer(kChunk + kOverlap);
    const auto* bufferStart = buffer.data();
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2 || !fields[1].startsWith('r'))
            continue;
        const QByteArray path = fields.size() >= 6 ? fields[5] : QByteArray();
        if (path == "[vvar]" || path == "[vsyscall]")
            continue;
        const QList<QByteArray> range = fields[0].split('-');
        const std::uint64_t start = range[0].toULongLong(nullptr, 16);
        const std::uint64_t end = range[1].toULongLong(nullptr, 16);
        for (std::uint64_t at = start; at < end; at += kChunk) {
            const std::size_t want = std::size_t(std::min<std::uint64_t>(kChunk + kOverlap, end - at));
            const ssize_t got = ::pread(mem, buffer.data(), want, off_t(at));
            if (got <= 0)
                continue;
            for (const Marker& marker : markers) {
                for (const auto& [pattern, encoding] :
                     {std::pair{&marker.maskedUtf8, u"UTF-8"_s}, std::pair{&marker.maskedUtf16, u"UTF-16"_s}}) {
                    const auto length = std::size_t(pattern->size());
                    const auto first = std::uint8_t(std::uint8_t(pattern->at(0)) ^ kMask);
                    for (std::size_t i = 0; i + length <= std::size_t(got); ++i) {
                        if (buffer[i] != first)
                            continue;
                        std::size_t k = 1;
                        while (k < length && (buffer[i + k] ^ kMask) == std::uint8_t(pattern->at(qsizetype(k))))
                            ++k;
                        // The buffer itself holds what it last read: its own range is not the program's.
                        const std::uint64_t address = at + i;
                        const bool inBuffer =
                            address >= std::uint64_t(reinterpret_cast<std::uintptr_t>(bufferStart)) &&
                            address < std::uint64_t(reinterpret_cast<std::uintptr_t>(bufferStart)) + buffer.size();
                        if (k == length && !inBuffer && (i < kChunk || at + kChunk >= end))
                            hits.append({marker.name, encoding,
                                         QString::fromLatin1(path.isEmpty() ? QByteArray("anonymous") : path) +
                                             u" +0x"_s + QString::number(address - start, 16)});
                    }
                }
            }
        }
    }
    ::close(mem);
    std::fill(buffer.begin(), buffer.end(), 0);
    return hits;
}

// Waits until every page, dialog and worker job the lock let go of has been freed.
void drain()
{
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
    QList<Marker> markers{makeMarker(u"master password"_s)};
    for (int i = 0; i < 3; ++i) {
        markers.append(makeMarker(u"user name %1"_s.arg(i)));
        markers.append(makeMarker(u"password %1"_s.arg(i)));
    }
    const Marker typedUser = makeMarker(u"typed user name"_s);
    const Marker typedPassword = makeMarker(u"typed password"_s);
    const Marker importedUser = makeMarker(u"imported user name"_s);
    const Marker importedPassword = makeMarker(u"imported password"_s);
    const Marker importedNote = makeMarker(u"imported note"_s);
    markers << typedUser << typedPassword << importedUser << importedPassword << importedNote;

    ScreenHarness h(0.01);
    h.ctx.authenticator->verifies = true;
    const QString exportPath = QDir(h.ctx.folder()).filePath(u"export.csv"_s);
    h.ctx.fileDialogs->saveAnswers.push_back(exportPath);

    // A vault of three entries with that master password.
    const QByteArray salt = CryptoService().generateSalt();
    QString master = reveal(markers[0]);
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
    key.reset();

    // Unlock by typing the master password.
    h.window.showFirstPage(new LoginScreen(h.ui()));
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
        QFile file(importPath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write(csv) == csv.size());
        file.close();
        secureWipe(csv);
        h.ctx.fileDialogs->openAnswers = {importPath, importPath};
    }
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
    QTRY_COMPARE(h.shownSites().size(), 5);

    h.window.autoLock().lockNow();
    QVERIFY(h.waitForPage(u"loginScreen"_s));
    drain();

    const QList<Hit> hits = scanOwnMemory(markers);
    for (const Hit& hit : hits)
        qWarning().noquote() << "found" << hit.marker << "in" << hit.encoding << "at" << hit.region;
    QCOMPARE(hits.size(), 0);
}

QTEST_MAIN(TstMemoryWipe)
#include "tst_memory_wipe.moc"
