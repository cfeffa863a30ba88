#pragma once

#include <QCoroTask>

class AppContext;

// Removes every local trace of the vault: the preferences, the database file and the biometric
// secret. Stateless; make one when needed.
class DataWipeService
{
public:
    explicit DataWipeService(AppContext& context);

    // A preferences store that cannot be cleared stops the wipe before anything else goes; a secure
    // store that refuses the deletion fails the wipe after the database file is gone.
    QCoro::Task<> wipeAllData();

private:
    AppContext& m_context;
};
