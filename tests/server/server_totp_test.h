#pragma once

#include "server_fixture.h"

#include <QObject>

// One-time code secrets through the real server process: an entry's "totp" as devices send and
// get it, the protocol version every signed body states, the refusal of devices whose protocol
// would drop a secret the account keeps (and their return once none is kept), and databases of the
// schema from before secrets.
class ServerTotpTest : public QObject
{
    Q_OBJECT

public:
    explicit ServerTotpTest(ServerFixture::Backend backend);

private Q_SLOTS:
    void initTestCase();
    void totpTravelsAsSent_data();
    void totpTravelsAsSent();
    void bodiesStateTheirProtocol_data();
    void bodiesStateTheirProtocol();
    void firstProtocolDevicesAreRefusedWhileASecretIsKept();
    void aSecretCommittedWithAKeyMoveCounts();
    void databasesOfSchemaVersion3AreUpgraded();

private:
    // A new account on the fixture's server with the devices registered; gives its token.
    QString account(const QStringList& devices, QString* name = nullptr);

    ServerFixture m_fixture;
    int m_accounts = 0;
    QString m_token; // an account with m_device registered, for requests that change nothing kept
    QString m_device = QStringLiteral("protocol-device");
};
