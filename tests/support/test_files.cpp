/*
 * Reads, writes and inspects files with plain Qt and POSIX calls, reporting failure through the
 * return value.
 */
#include "test_files.h"

#include <QFile>

#include <sys/stat.h>

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

int modeOf(const QString& path)
{
    struct stat seen = {};
    if (::lstat(QFile::encodeName(path).constData(), &seen) != 0)
        return -1;
    // The mask drops the file type and keeps the special bits too: 0100600 gives 0600.
    return int(seen.st_mode & 07777);
}
