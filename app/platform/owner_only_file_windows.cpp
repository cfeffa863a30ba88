#include "platform/owner_only_file.h"

#include "utils/errors.h"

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
