#pragma once

#include <QByteArray>
#include <QString>

// Writes `bytes` to `path` as one piece, creating the file or replacing all of its content, so that
// only the current user can read it: on POSIX systems the file has mode 0600 from the moment it
// exists (a file that was there before is narrowed to 0600 before anything is written into it); on
// Windows it takes the default access list of its folder, which is the user's own.
// Throws AppError with the system's description of the failure.
void writeOwnerOnlyFile(const QString& path, const QByteArray& bytes);
