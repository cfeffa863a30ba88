/*
 * Sizes a text editor to its wrapped line count within fixed limits. Both size hints derive from
 * that count, and a change of document size or width makes the layout ask for them again.
 */
#include "screens/notes_edit.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>

NotesEdit::NotesEdit(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
    // With a fixed vertical policy the layout takes the height from `sizeHint`.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { updateGeometry(); });
}

int NotesEdit::heightForLines(int lines) const
{
    const QMargins margins = contentsMargins();
    // The document margin counts twice, for top and bottom.
    return lines * fontMetrics().lineSpacing() + int(2 * document()->documentMargin()) + margins.top() +
           margins.bottom();
}

int NotesEdit::visibleLines() const
{
    // The plain-text layout measures its document in (wrapped) lines.
    const int lines = int(document()->documentLayout()->documentSize().height());
    // Beyond `kMaxLines` the height stops growing and the text scrolls.
    return std::clamp(lines, kMinLines, kMaxLines);
}

QSize NotesEdit::sizeHint() const
{
    return {QPlainTextEdit::sizeHint().width(), heightForLines(visibleLines())};
}

QSize NotesEdit::minimumSizeHint() const
{
    return {QPlainTextEdit::minimumSizeHint().width(), heightForLines(visibleLines())};
}

void NotesEdit::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    updateGeometry(); // a new width may wrap the text into a different number of lines
}
