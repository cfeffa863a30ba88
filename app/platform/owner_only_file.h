#pragma once

#include <QByteArray>
#include <QString>

// Writes `bytes` to `path` as one piece, so that only the current user can read it and the path
// holds either its earlier content or the whole new one, never a mix or a truncated file: the bytes
// go to a new owner-only file beside the target (mode 0600 from the moment it exists on POSIX
// systems; on Windows the default access list of its folder, which is the user's own), which is
// flushed to disk and then renamed over the target. On any failure the temporary file is removed
// and an earlier file at `path` is left untouched.
// Throws AppError with the system's description of the failure.
void writeOwnerOnlyFile(const QString& path, const QByteArray& bytes);
