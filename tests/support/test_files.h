#pragma once

#include <QByteArray>
#include <QString>

// Files as a test reads and writes them, independently of the code under test.

// What the file holds; empty when it cannot be read.
QByteArray readFile(const QString& path);
// Writes `bytes` as the whole content of the file at `path`, whose folder exists; false when it
// cannot.
bool writeFile(const QString& path, const QByteArray& bytes);
// The permission bits of the file or folder itself (a link is not followed); -1 when there is none.
int modeOf(const QString& path);
