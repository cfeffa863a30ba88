#pragma once

#include "platform/file_dialogs.h"

#include <QPointer>
#include <QWidget>

// The system's file dialogs, over the main window.
class QtFileDialogs final : public FileDialogs
{
public:
    explicit QtFileDialogs(QWidget* window = nullptr)
        : m_window(window)
    {
    }
    void setWindow(QWidget* window) { m_window = window; }

    std::optional<QString> openFile(const QString& title, const QString& extension) override;
    std::optional<QString> openImage(const QString& title) override;
    std::optional<QString> saveFile(const QString& title, const QString& defaultName,
                                    const QString& extension) override;
    void openFolder(const QString& path) override;

private:
    QPointer<QWidget> m_window;
};
