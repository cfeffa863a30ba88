#pragma once

#include <QString>

#include <optional>

// The system's file dialogs and file manager. Each dialog gives the chosen path, or nullopt when the
// user cancels.
class FileDialogs
{
public:
    virtual ~FileDialogs() = default;
    // An open dialog filtered to files ending in `.extension`; `extensions` may name several,
    // separated by blanks ("csv json").
    virtual std::optional<QString> openFile(const QString& title, const QString& extensions) = 0;
    // An open dialog filtered to the image files the program reads.
    virtual std::optional<QString> openImage(const QString& title) = 0;
    // A save dialog that suggests `defaultName`, filters to `.extension` and asks before overwriting.
    virtual std::optional<QString> saveFile(const QString& title, const QString& defaultName,
                                            const QString& extension) = 0;
    // Shows the folder at `path` in the system's file manager.
    virtual void openFolder(const QString& path) = 0;
};
