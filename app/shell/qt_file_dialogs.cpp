#include "shell/qt_file_dialogs.h"

#include "utils/console.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QStandardPaths>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

// "CSV (*.csv)", "CSV, JSON (*.csv *.json)": the extensions are all the filter says, so it needs no
// words of its own.
QString filterFor(const QString& extensions)
{
    QStringList names;
    QStringList patterns;
    for (const QString& extension : extensions.split(u' ', Qt::SkipEmptyParts)) {
        names.append(extension.toUpper());
        patterns.append(u"*."_s + extension);
    }
    return names.join(u", "_s) + u" ("_s + patterns.join(u' ') + u')';
}

// Documents when the user has that folder, else the home folder. The system names a Documents folder
// whether or not it exists; a dialog given a missing folder starts elsewhere (the working folder)
// and takes its last name for a file name.
QString startFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

} // namespace

std::optional<QString> QtFileDialogs::openFile(const QString& title, const QString& extension)
{
    QFileDialog dialog(m_window, title, startFolder(), filterFor(extension));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> QtFileDialogs::openImage(const QString& title)
{
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns.append(u"*."_s + QString::fromLatin1(format));
    QFileDialog dialog(m_window, title, startFolder(), u"Imágenes (%1)"_s.arg(patterns.join(u' ')));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> QtFileDialogs::saveFile(const QString& title, const QString& defaultName,
                                               const QString& extension)
{
    QFileDialog dialog(m_window, title, QDir(startFolder()).filePath(defaultName), filterFor(extension));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(extension);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false); // ask before replacing a file
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

void QtFileDialogs::openFolder(const QString& path)
{
    // Nothing to tell the user beyond the file manager not appearing; the console keeps a trace.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        consoleLine(QStringLiteral("No se pudo abrir la carpeta: ") + QDir::toNativeSeparators(path));
}
