#include "platform/owner_only_folder.h"

#include "utils/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

void ensureOwnerOnlyFolder(const QString& path)
{
    constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QFileInfo folder(path);
    const QString absolute = folder.absoluteFilePath();
    if (!folder.isDir()) {
        const QString parent = folder.absolutePath();
        QDir().mkpath(parent);
        // The folder itself is made with its final mode rather than narrowed afterwards, so there is
        // no moment in which another user could open it.
        QDir(parent).mkdir(folder.fileName(), kOwnerOnly);
        // Another start of the program may have made it in the meantime: what counts is that it is there.
        if (!QFileInfo(absolute).isDir())
            throw AppError(QStringLiteral("No se pudo crear la carpeta de datos: ") + absolute);
    }
    // A folder left by an earlier version of the program may still be open to others.
    if (!QFile::setPermissions(absolute, kOwnerOnly))
        throw AppError(QStringLiteral("No se pudieron restringir los permisos de la carpeta de datos: ") + absolute);
}
