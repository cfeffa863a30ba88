#pragma once

#include <QString>

// The system clipboard's text.
class Clipboard
{
public:
    virtual ~Clipboard() = default;
    virtual void setText(const QString& text) = 0;
    virtual QString text() const = 0;
    // Text that clipboard managers and the system's clipboard history should not keep (a password,
    // a user name). Where a platform has no such marking it is plain text.
    virtual void setSensitiveText(const QString& text) { setText(text); }
};

// The clipboard of the running QGuiApplication.
class SystemClipboard final : public Clipboard
{
public:
    void setText(const QString& text) override;
    QString text() const override;
    // One file per operating system marks the value in the way its clipboard tools understand.
    void setSensitiveText(const QString& text) override;
};
