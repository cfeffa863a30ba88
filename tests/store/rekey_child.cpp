// Moves the vault in <folder> from key A to key B (see rekey_vault.h), marking every row as a
// change, and waits to be killed. Prints "ready" once the file is open and starts the move when a
// line comes on its input; prints "progress <done> <total>" at each report of the move, and
// "committed" once the move is on disk.
#include "protocol/clock.h"
#include "protocol/random_source.h"
#include "rekey_vault.h"
#include "store/database_helper.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

namespace {

void say(const char* line)
{
    std::puts(line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2)
        return 2;

    DatabaseHelper db(args.at(1), systemClock(), systemRandom());
    try {
        db.open().waitForFinished();
        say("ready");
        if (std::getchar() == EOF)
            return 0;
        db.rekey(RekeyVault::keyA(), RekeyVault::keyB(), RekeyVault::kRecordB, VaultRekeyer::Changes::MarkAll,
                 [](qint64 done, qint64 total) {
                     std::printf("progress %lld %lld\n", static_cast<long long>(done), static_cast<long long>(total));
                     std::fflush(stdout);
                 })
            .waitForFinished();
        say("committed");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    // Kept open, as the program keeps its vault, until the parent kills it (or lets go).
    while (std::getchar() != EOF) {
    }
}
