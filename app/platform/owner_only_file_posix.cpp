#include "platform/owner_only_file.h"

#include "utils/errors.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void throwSystemError(int error)
{
    throw AppError(qt_error_string(error));
}

void writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype remaining = bytes.size();
    while (remaining > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(remaining));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throwSystemError(errno);
        }
        data += written;
        remaining -= written;
    }
}

// The rename is only durable once the folder's entry is on disk too.
void syncFolder(const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return; // the file itself is on disk; some file systems do not open folders
    (void)::fsync(fd);
    ::close(fd);
}

} // namespace

void writeOwnerOnlyFile(const QString& path, const QByteArray& bytes)
{
    const QFileInfo target(path);
    const QByteArray finalPath = QFile::encodeName(target.absoluteFilePath());
    const QByteArray folder = QFile::encodeName(target.absolutePath());
    // A hidden name in the same folder: the same file system, so the rename is atomic.
    QByteArray temporaryPath =
        QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX"));

    // mkostemp creates the file with mode 0600, whatever the umask.
    const int fd = ::mkostemp(temporaryPath.data(), O_CLOEXEC);
    if (fd < 0)
        throwSystemError(errno);
    try {
        writeAll(fd, bytes);
        if (::fsync(fd) != 0)
            throwSystemError(errno);
    } catch (...) {
        ::close(fd);
        ::unlink(temporaryPath.constData());
        throw;
    }
    if (::close(fd) != 0 && errno != EINTR) {
        const int error = errno;
        ::unlink(temporaryPath.constData());
        throwSystemError(error);
    }
    if (::rename(temporaryPath.constData(), finalPath.constData()) != 0) {
        const int error = errno;
        ::unlink(temporaryPath.constData());
        throwSystemError(error);
    }
    syncFolder(folder);
}
