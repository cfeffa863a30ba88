#pragma once

#include <QString>

// Makes sure `path` is a folder only the current user can enter, read or write: a missing one is
// created with owner-only access from the start (its missing parents take the usual mode), and one
// that was there before is narrowed to owner-only. On Windows the folder keeps the access list it
// inherits from the user's profile, which is the user's own.
// Throws AppError when the folder cannot be created or narrowed.
void ensureOwnerOnlyFolder(const QString& path);
