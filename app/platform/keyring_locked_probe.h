#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>

// QtKeychain reads an entry in a locked keyring as missing, and "removes" it without touching it.
// The Secret Service (the desktop keyring on Linux) tells the difference: an entry of ours found
// only among the locked items is there, out of reach. Where no Secret Service answers, or the
// system keeps no such keyring, there is nothing to tell and this answers false.
QCoro::Task<bool> hasLockedKeyringEntry(QString service, QString key, std::chrono::milliseconds timeout);
