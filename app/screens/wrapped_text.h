#pragma once

#include <QWidget>

#include <algorithm>

// Text that wraps at any character when a word does not fit: long passwords, masks and
// addresses have no spaces to break at, and must not widen their dialog past the window.
//
// It reads like a selectable label: Tab stops on it, the arrow keys move a caret (with Shift they
// select), Ctrl+A selects it all and Ctrl+C hands the selection to copyRequested; assistive
// technology reads it through a text interface. Offsets count the shown text, in which a stored
// CR LF is one line end.
class WrappedText : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
public:
    explicit WrappedText(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    // Lets go of the text, wiping it when no one else holds it (for secrets shown here).
    void releaseText();

    // The shown text from `start` to `end`, line ends as "\n", in a buffer of its own.
    QString shownText(int start, int end) const;
    int characterCount() const;
    int cursorPosition() const { return m_cursor; }
    void setCursorPosition(int position);
    bool hasSelection() const { return m_cursor != m_anchor; }
    int selectionStart() const { return std::min(m_cursor, m_anchor); }
    int selectionEnd() const { return std::max(m_cursor, m_anchor); }
    // Selects from `start` to `end`, the caret at `end`.
    void setSelection(int start, int end);
    // Where the character at `offset` is drawn, in this widget's coordinates.
    QRect characterRect(int offset) const;
    // The offset of the character under `point` (in this widget's coordinates).
    int offsetAt(const QPoint& point) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // Ctrl+C on a selection: the selected text, in a buffer of its own that the receiver may wipe.
    void copyRequested(QString text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void moveCursor(int position, bool keepAnchor);
    void announceCursor(int oldStart, int oldEnd);

    QString m_text;
    int m_cursor = 0;
    int m_anchor = 0;
};
