#pragma once

#include "server_fixture.h"

#include <QObject>

// Moving an account to a new master key through the real server process: the key generation of
// setup information and synchronisation, uploads and commits of moves and every refusal of them,
// a server killed in the middle of a move, and the forgetting of moves given up.
class ServerKeyMoveTest : public QObject
{
    Q_OBJECT

public:
    explicit ServerKeyMoveTest(ServerFixture::Backend backend);

private Q_SLOTS:
    void initTestCase();
    void accountsFromBeforeMovesAreOnTheirFirstKey();
    void syncNamesTheKeyGeneration_data();
    void syncNamesTheKeyGeneration();
    void aMoveReplacesEveryRecordAtOnce();
    void uploadRefusals_data();
    void uploadRefusals();
    void commitRefusals_data();
    void commitRefusals();
    void aServerKilledDuringUploadsKeepsTheOldKey();
    void aServerKilledDuringACommitLeavesOneGeneration_data();
    void aServerKilledDuringACommitLeavesOneGeneration();
    void stagedRecordsAreForgottenAfterADay();

private:
    // A new account on the fixture's server with the devices registered; gives its token.
    QString account(const QStringList& devices, QString* name = nullptr);

    ServerFixture m_fixture;
    int m_accounts = 0;
};
