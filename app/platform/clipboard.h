#pragma once

#include <QString>

// The system clipboard's text.
class Clipboard
{
public:
    virtual ~Clipboard() = default;
    virtual void setText(const QString& text) = 0;
    virtual QString text() const = 0;
};

// The clipboard of the running QGuiApplication.
class SystemClipboard final : public Clipboard
{
public:
    void setText(const QString& text) override;
    QString text() const override;
};
