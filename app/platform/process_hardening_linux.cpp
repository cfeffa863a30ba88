#include "platform/process_hardening.h"

#include <cerrno>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

QStringList hardenProcess()
{
    QStringList failures;
    // Not dumpable: no core file whatever the core limit says, and /proc/<pid>/mem and ptrace are
    // closed to other processes of the same user.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        failures.append(QStringLiteral("PR_SET_DUMPABLE: ") + qt_error_string(errno));
    // Belt and braces for a system whose core handler ignores the dumpable flag.
    const rlimit noCore{0, 0};
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0)
        failures.append(QStringLiteral("RLIMIT_CORE: ") + qt_error_string(errno));
    // Vault, settings, lock and export files are the user's alone from their first byte, whichever
    // library creates them.
    ::umask(S_IRWXG | S_IRWXO);
    return failures;
}
