#pragma once

#include "server_fixture.h"

#include <QObject>

// The server's connection to its database, in process: values as they go in and come out, and
// statements that travel together (a transaction's BEGIN with its first statement, statements run
// later or ahead with the next one) failing and reading as if each had run on its own; and
// connections opened at the same moment on a file that is new.
class ServerDatabaseTest : public QObject
{
    Q_OBJECT

public:
    explicit ServerDatabaseTest(ServerFixture::Backend backend);

private Q_SLOTS:
    void initTestCase();
    void valuesComeBackAsTheyWent_data();
    void valuesComeBackAsTheyWent();
    void aFailureSentLaterUndoesTheWholeTransaction_data();
    void aFailureSentLaterUndoesTheWholeTransaction();
    void readsAheadSeeTheirOwnMoment();
    void connectionsOpenedTogetherOnANewFile();

private:
    ServerFixture m_fixture;
    QString m_location;
};
