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

// Makes `path` a folder only the current user can list or enter. On POSIX systems every folder it
// creates, `path` and any missing one above it, has mode 0700 whatever the umask, and a folder
// already at `path` that others may use is narrowed to 0700. A symbolic link, a folder of another
// user and a folder shared on purpose (sticky bit, as /tmp) are left as they are. On Windows the
// folders take the access list of the folder above, which for the per-user folders is the user's own.
// Throws AppError with the system's description of the failure (also when `path` is not a folder).
void ensureOwnerOnlyFolder(const QString& path);

// Creates `path` as an empty file only the current user can read and write (POSIX: mode 0600 from
// the moment it exists). Returns false, touching nothing, when something is already there.
// Throws AppError with the system's description of any other failure.
bool createOwnerOnlyFile(const QString& path);

// Narrows the file at `path` to mode 0600 when others may read or write it (POSIX). Nothing at
// `path`, a symbolic link, anything but a regular file and a file of another user are left as they
// are. Nothing to do on Windows. Throws AppError with the system's description of a failure.
void narrowFileToOwnerOnly(const QString& path);
