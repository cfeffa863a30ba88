#include "platform/owner_only_file.h"

#include "utils/errors.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
[[noreturn]] void throwSystemError(int error)
{
    throw AppError(qt_error_string(error));
}
} // namespace

void writeOwnerOnlyFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray nativePath = QFile::encodeName(path);
    int fd = -1;
    do {
        fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throwSystemError(errno);

    // The mode given to open() only applies to a new file; one chosen for replacement may be readable
    // by others, and it is still empty here.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        const int error = errno;
        ::close(fd);
        throwSystemError(error);
    }

    const char* data = bytes.constData();
    qsizetype remaining = bytes.size();
    while (remaining > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(remaining));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            throwSystemError(error);
        }
        data += written;
        remaining -= written;
    }
    if (::close(fd) != 0 && errno != EINTR)
        throwSystemError(errno);
}
