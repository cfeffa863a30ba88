#pragma once

#include <QStringList>

// The command line of vazuzizadaz-server: `serve` runs the server; the other commands administer
// its database (accounts, tokens, devices, backups) and end.
class ServerCommands
{
public:
    // The process's arguments, program name first. Gives the exit code: 0 done, 1 failed, 2 usage.
    static int run(const QStringList& arguments);
};
