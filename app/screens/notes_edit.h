#pragma once

#include <QPlainTextEdit>

// A several-line text field that grows with its content, from 3 lines up to 500.
class NotesEdit : public QPlainTextEdit
{
    Q_OBJECT
public:
    static constexpr int kMinLines = 3;
    static constexpr int kMaxLines = 500;

    explicit NotesEdit(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int heightForLines(int lines) const;
    int visibleLines() const;
};
