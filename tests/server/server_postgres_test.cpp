/*
 * Runs the API and synchronisation tests against PostgreSQL in one process, returning their summed
 * failures, so zero means both passed.
 */
#include "server_api_test.h"
#include "server_sync_test.h"

#include <QCoreApplication>
#include <QTest>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    ServerApiTest api(ServerFixture::Backend::Postgres);
    ServerSyncTest sync(ServerFixture::Backend::Postgres);
    int failures = QTest::qExec(&api, argc, argv);
    failures += QTest::qExec(&sync, argc, argv);
    return failures;
}
