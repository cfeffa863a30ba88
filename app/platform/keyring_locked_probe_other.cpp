#include "platform/keyring_locked_probe.h"

// Windows' credential store and the macOS keychain answer a locked or missing entry with an error
// QtKeychain reports itself.
QCoro::Task<bool> hasLockedKeyringEntry(QString, QString, std::chrono::milliseconds)
{
    co_return false;
}
