#pragma once

#include <QStringList>

// Makes the running program a poor source of its own secrets: it writes no crash dump (a dump of
// the unlocked program holds the vault key and passwords), other processes of the same user cannot
// attach to it or read its memory, and the files it creates are its user's only. Called first in
// main, before any secret exists. Gives what could not be done (empty: everything), for the console.
QStringList hardenProcess();
