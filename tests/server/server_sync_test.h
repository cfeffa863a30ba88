#pragma once

#include "device_model.h"
#include "server_fixture.h"

#include <QObject>

// Synchronisation through the real server process between devices that follow the program's
// rules: convergence, tombstones, later edits winning, clocks minutes apart, the reply shapes
// the program's merge needs, and the rule for new_sync_timestamp.
class ServerSyncTest : public QObject
{
    Q_OBJECT

public:
    explicit ServerSyncTest(ServerFixture::Backend backend);

private Q_SLOTS:
    void initTestCase();
    void devicesConverge();
    void deletionsTravelAsTombstones();
    void laterEditWins_data();
    void laterEditWins();
    void skewedClocksLoseNothing_data();
    void skewedClocksLoseNothing();
    void changesStampedBeforeTheDevicesTimeStillArrive();
    void newSyncTimestampRule();
    void aLostReplyIsAnsweredAgain();
    void oneRequestMayNameARecordMoreThanOnce();
    void aRestoredDeviceGetsItsOwnRecordsBack();
    void aRolledBackDeviceGetsItsLaterRecordsBack();
    void repliesComeInPagesTheDeviceAsksFor();
    void quietRoundsCarryNothing();
    void repliesHaveTheShapeTheMergeNeeds();
    void aServerRestoredFromABackupGetsTheLatestChangesBack();

private:
    // A new account with the given devices registered (each with its own clock offset).
    QString account(std::initializer_list<DeviceModel*> devices);
    void syncAll(const QString& token, std::initializer_list<DeviceModel*> devices, int rounds = 2);

    ServerFixture m_fixture;
    int m_devices = 0;
};
