#include "platform/owner_only_file.h"

#include "protocol/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kOwnerOnlyFolder = S_IRWXU;
constexpr mode_t kOwnerOnlyFile = S_IRUSR | S_IWUSR;
constexpr mode_t kOthersAccess = S_IRWXG | S_IRWXO;

[[noreturn]] void throwSystemError(int error)
{
    throw AppError(qt_error_string(error));
}

int openRetrying(const char* path, int flags, mode_t mode = 0)
{
    int fd = -1;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Gives the folder or file at `path` exactly `mode`. It is opened without following a link and must
// still be the one `seen` describes, so that a link put in its place meanwhile cannot redirect the
// change to something else.
void setMode(const QByteArray& path, const struct stat& seen, mode_t mode)
{
    const bool folder = S_ISDIR(seen.st_mode);
    const int fd =
        openRetrying(path.constData(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throwSystemError(errno);
    struct stat opened = {};
    int error = 0;
    if (::fstat(fd, &opened) != 0)
        error = errno;
    else if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        error = EAGAIN;
    else if ((opened.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
        error = errno;
    ::close(fd);
    if (error != 0)
        throwSystemError(error);
}

// Narrows what is at `path` to `mode` when it is of the expected kind, ours, not shared on purpose
// and open to others.
void narrow(const QByteArray& path, bool folder, mode_t mode)
{
    struct stat seen = {};
    if (::lstat(path.constData(), &seen) != 0) {
        if (errno == ENOENT)
            return;
        throwSystemError(errno);
    }
    const bool expectedKind = folder ? S_ISDIR(seen.st_mode) : S_ISREG(seen.st_mode);
    if (!expectedKind || seen.st_uid != ::geteuid() || (seen.st_mode & S_ISVTX) != 0 ||
        (seen.st_mode & kOthersAccess) == 0)
        return;
    setMode(path, seen, mode);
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

void ensureOwnerOnlyFolder(const QString& path)
{
    // The missing folders, from the topmost down to `path`.
    QStringList missing;
    for (QString at = QDir::cleanPath(QFileInfo(path).absoluteFilePath());;) {
        struct stat seen = {};
        if (::lstat(QFile::encodeName(at).constData(), &seen) == 0)
            break;
        if (errno != ENOENT)
            throwSystemError(errno);
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        if (parent == at)
            break;
        at = parent;
    }
    for (const QString& folder : std::as_const(missing)) {
        const QByteArray nativeFolder = QFile::encodeName(folder);
        if (::mkdir(nativeFolder.constData(), kOwnerOnlyFolder) != 0) {
            if (errno == EEXIST)
                continue; // made by someone else meanwhile: judged below like any folder found there
            throwSystemError(errno);
        }
        // A umask can take the owner's own rights away too; the folder is to be usable by its owner.
        struct stat made = {};
        if (::lstat(nativeFolder.constData(), &made) != 0)
            throwSystemError(errno);
        setMode(nativeFolder, made, kOwnerOnlyFolder);
    }

    const QByteArray nativePath = QFile::encodeName(path);
    struct stat seen = {};
    if (::stat(nativePath.constData(), &seen) != 0)
        throwSystemError(errno);
    if (!S_ISDIR(seen.st_mode))
        throwSystemError(ENOTDIR);
    narrow(nativePath, true, kOwnerOnlyFolder);
}

bool createOwnerOnlyFile(const QString& path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    const int fd =
        openRetrying(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnlyFile);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        throwSystemError(errno);
    }
    // As with the folders: a umask may have taken the owner's own rights away.
    int error = 0;
    if (::fchmod(fd, kOwnerOnlyFile) != 0)
        error = errno;
    if (::close(fd) != 0 && errno != EINTR && error == 0)
        error = errno;
    if (error != 0)
        throwSystemError(error);
    return true;
}

void narrowFileToOwnerOnly(const QString& path)
{
    narrow(QFile::encodeName(path), false, kOwnerOnlyFile);
}
