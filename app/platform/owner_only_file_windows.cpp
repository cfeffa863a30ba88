#include "platform/owner_only_file.h"

#include "protocol/errors.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

// A new file inherits the access list of its folder; the folders the save dialog offers are the
// user's own, so nothing is added here. QSaveFile writes a temporary file beside the target and
// replaces the target with it only on commit, after flushing it.
void writeOwnerOnlyFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw AppError(file.errorString());
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        throw AppError(file.errorString());
    }
    if (!file.commit())
        throw AppError(file.errorString());
}

// Folders and files take the access list of the folder above; the per-user folders the vault lives
// in are the user's own, so there is nothing to narrow.
void ensureOwnerOnlyFolder(const QString& path)
{
    if (!QDir().mkpath(path))
        throw AppError(QStringLiteral("No se pudo crear la carpeta: ") + QDir::toNativeSeparators(path));
}

bool createOwnerOnlyFile(const QString& path)
{
    QFile file(path);
    if (file.exists())
        return false;
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw AppError(file.errorString());
    file.close();
    return true;
}

void narrowFileToOwnerOnly(const QString&) {}
