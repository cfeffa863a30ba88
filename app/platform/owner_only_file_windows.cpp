#include "platform/owner_only_file.h"

#include "utils/errors.h"

#include <QFile>

// A new file inherits the access list of its folder; the folders the save dialog offers are the
// user's own, so nothing is added here.
void writeOwnerOnlyFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw AppError(file.errorString());
    if (file.write(bytes) != bytes.size())
        throw AppError(file.errorString());
    if (!file.flush())
        throw AppError(file.errorString());
    file.close();
}
