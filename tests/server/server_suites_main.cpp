// Runs the process suites on one backend, chosen when the executable is built.
#include "server_api_test.h"
#include "server_database_test.h"
#include "server_key_move_test.h"
#include "server_sync_test.h"
#include "server_totp_test.h"

#include <QCoreApplication>
#include <QTest>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // The macro must expand to an enumerator of Backend, so a build that leaves it undefined does
    // not compile.
    constexpr auto backend = ServerFixture::Backend::VZ_SERVER_TEST_BACKEND;
    ServerApiTest api(backend);
    ServerSyncTest sync(backend);
    ServerKeyMoveTest keyMove(backend);
    ServerTotpTest totp(backend);
    ServerDatabaseTest database(backend);
    // qExec returns the number of failed tests, so the sum is zero only when all five suites pass,
    // and a failing suite does not stop the next.
    int failures = QTest::qExec(&api, argc, argv);
    failures += QTest::qExec(&sync, argc, argv);
    failures += QTest::qExec(&keyMove, argc, argv);
    failures += QTest::qExec(&totp, argc, argv);
    failures += QTest::qExec(&database, argc, argv);
    return failures;
}
