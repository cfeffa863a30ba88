// The unlocked program, crashed on purpose: started with the same process protections as the real
// program (unless told --unprotected), it unlocks a vault through the login screen, prints what the
// system reports of its protections, and aborts.

#include "settings_test_helpers.h"

#include "platform/process_hardening.h"
#include "screens/login_screen.h"

#include <QApplication>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>

using namespace Qt::StringLiterals;

namespace {

// "VmLck" of /proc/self/status, and how many mappings carry the no-dump flag ("dd" in smaps).
QByteArray statusLine(const QByteArray& name)
{
    QFile status(u"/proc/self/status"_s);
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(name + ':')))
            return line.mid(name.size() + 1).simplified();
    }
    return {};
}

int noDumpMappings()
{
    QFile smaps(u"/proc/self/smaps"_s);
    smaps.open(QIODevice::ReadOnly);
    int count = 0;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        if (line.startsWith("VmFlags:") && line.split(' ').contains("dd"))
            ++count;
    }
    return count;
}

} // namespace

int main(int argc, char* argv[])
{
    const bool protect = !(argc > 1 && std::strcmp(argv[1], "--unprotected") == 0);
    if (protect)
        hardenProcess();
    QApplication application(argc, argv);

    ScreenHarness h;
    SettingsTest::storeVault(h);
    h.window.showFirstPage(new LoginScreen(h.ui()));
    h.type(h.find(u"masterPasswordInput"_s), SettingsTest::kPassword);
    QTest::keyClick(h.find(u"masterPasswordInput"_s), Qt::Key_Return);
    if (!h.waitForPage(u"homePage"_s))
        return 2;

    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    std::printf("unlocked\ndumpable %d\ncore-limit %llu\nlocked %s\nno-dump-mappings %d\n",
                ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), static_cast<unsigned long long>(core.rlim_cur),
                statusLine("VmLck").constData(), noDumpMappings());
    std::fflush(stdout);
    std::raise(SIGABRT);
    return 3;
}
