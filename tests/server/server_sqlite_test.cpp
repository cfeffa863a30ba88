/*
 * Runs the API suite and then the sync suite on the SQLite backend and returns their added failure
 * counts.
 */
#include "server_api_test.h"
#include "server_sync_test.h"

#include <QCoreApplication>
#include <QTest>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    ServerApiTest api(ServerFixture::Backend::Sqlite);
    ServerSyncTest sync(ServerFixture::Backend::Sqlite);
    int failures = QTest::qExec(&api, argc, argv);
    failures += QTest::qExec(&sync, argc, argv);
    return failures;
}
