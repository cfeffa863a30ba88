/*
 * Shows read-only text that wraps to its width and can be selected by mouse, keyboard or screen
 * reader. The state is the stored text plus a caret and an anchor, whose span is the selection.
 * Layouts are not kept: painting, measuring, hit testing and key handling each build one from the
 * text, the font and the inner width. Positions everywhere count characters as shown, where a CR
 * LF is one. Caret changes go through moveCursor or setSelection, which clamp, repaint and tell
 * assistive technology.
 */
#include "screens/wrapped_text.h"

#include "crypto/secure_memory.h"
#include "shell/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>

namespace {

// Room around the text for the focus frame, so that the frame never touches a glyph.
constexpr int kInset = 2;

// The text as a layout takes it: a stored line end (LF, CR LF or CR) starts a new line, which a
// layout does only for the Unicode line separator. The copy, made only when there are line ends,
// is wiped once laid out (notes may be secret).
struct LaidOutText
{
    // Keeps a reference to the text, so the caller's string must outlive this object.
    explicit LaidOutText(const QString& text)
        : original(text)
    {
        if (text.contains(u'\n') || text.contains(u'\r')) {
            copy = text;
            // CR LF has to go first: "a\r\nb" becomes three characters, whereas replacing CR and
            // LF singly would give two line breaks and four.
            copy.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
            copy.replace(u'\r', QChar::LineSeparator);
            copy.replace(u'\n', QChar::LineSeparator);
        }
    }
    ~LaidOutText() { wipeText(copy); }
    LaidOutText(const LaidOutText&) = delete;
    LaidOutText& operator=(const LaidOutText&) = delete;
    // The copy is null unless a line end was found, so plain text is laid out without being
    // copied.
    const QString& text() const { return copy.isNull() ? original : copy; }

    const QString& original;
    QString copy;
};

// The text laid out in `width`: lines from the top, a leading above each. The shown copy goes
// (wiped) after the layout that reads it.
class WrappedLayout
{
public:
    // The copy is declared before the layout and so is built first; the layout can read it at
    // once.
    WrappedLayout(const QString& text, const QFont& font, int width)
        : m_shown(text)
        , m_layout(m_shown.text(), font)
    {
        QTextOption option;
        // Breaks between words where it can and inside a word too long for the line, so long
        // strings do not run out of the widget.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        m_layout.setTextOption(option);
        // Keeps the line data after endLayout, for the drawing and caret queries that follow.
        m_layout.setCacheEnabled(true);
        const qreal leading = QFontMetricsF(font).leading();
        m_layout.beginLayout();
        for (QTextLine line = m_layout.createLine(); line.isValid(); line = m_layout.createLine()) {
            // A widget narrower than its insets gives a negative width: 3 - 2 * 2 is -1, which
            // becomes 1.
            line.setLineWidth(std::max(1, width));
            // Each line starts one leading below the one before: with leading 1 and line height
            // 16, the lines sit at 1 and 18 and the total height is 34.
            m_height += leading;
            line.setPosition(QPointF(0, m_height));
            m_height += line.height();
        }
        m_layout.endLayout();
    }
    WrappedLayout(const WrappedLayout&) = delete;
    WrappedLayout& operator=(const WrappedLayout&) = delete;

    QTextLayout& layout() { return m_layout; }
    int height() const { return int(std::ceil(m_height)); }

    // The line holding `position`; the last line for the end of the text.
    QTextLine lineAt(int position) const
    {
        QTextLine line = m_layout.lineForTextPosition(position);
        if (!line.isValid() && m_layout.lineCount() > 0)
            line = m_layout.lineAt(m_layout.lineCount() - 1);
        return line;
    }

    // Takes the last line whose top is at or above the point. A point above the text falls to the
    // first line and one below it to the last, so a drag outside still gives a position.
    int offsetAt(QPointF point) const
    {
        if (m_layout.lineCount() == 0)
            return 0;
        int index = 0;
        while (index + 1 < m_layout.lineCount() && point.y() >= m_layout.lineAt(index + 1).y())
            ++index;
        return m_layout.lineAt(index).xToCursor(point.x());
    }

private:
    LaidOutText m_shown;
    QTextLayout m_layout;
    qreal m_height = 0;
};

// The width of the longest line, unwrapped.
int naturalWidth(const QString& text, const QFont& font)
{
    const LaidOutText shown(text);
    QTextLayout layout(shown.text(), font);
    qreal widest = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A width so large that only stored line ends break the text.
        line.setLineWidth(1e6);
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return int(std::ceil(widest));
}

// The text for assistive technology: its name is the text itself, and a text interface lets a
// screen reader follow the caret and read by character, word or line.
class WrappedTextAccessible final : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit WrappedTextAccessible(WrappedText* text)
        : QAccessibleWidget(text, QAccessible::StaticText)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        // A name set on the widget wins; without one the whole text is the name.
        if (t == QAccessible::Name && view()->accessibleName().isEmpty())
            return view()->shownText(0, view()->characterCount());
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.selectableText = true;
        state.multiLine = true;
        return state;
    }

    // The cast must come before the conversion to void*: with two base classes the text interface
    // lies at another address than the object itself.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex == 0 && view()->hasSelection()) {
            *startOffset = view()->selectionStart();
            *endOffset = view()->selectionEnd();
        }
    }
    int selectionCount() const override { return view()->hasSelection() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override { view()->setSelection(startOffset, endOffset); }
    // Placing the caret where it already stands pulls the anchor to it, which empties the
    // selection and leaves the caret in place.
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            view()->setCursorPosition(view()->cursorPosition());
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex == 0)
            view()->setSelection(startOffset, endOffset);
    }
    int cursorPosition() const override { return view()->cursorPosition(); }
    void setCursorPosition(int position) override { view()->setCursorPosition(position); }
    QString text(int startOffset, int endOffset) const override { return view()->shownText(startOffset, endOffset); }
    int characterCount() const override { return view()->characterCount(); }
    // Screen readers expect screen coordinates, so the top left corner is mapped; an offset
    // without a character gives an empty rectangle.
    QRect characterRect(int offset) const override
    {
        const QRect local = view()->characterRect(offset);
        return local.isValid() ? QRect(view()->mapToGlobal(local.topLeft()), local.size()) : QRect();
    }
    int offsetAtPoint(const QPoint& point) const override { return view()->offsetAt(view()->mapFromGlobal(point)); }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

private:
    // The cast holds because the factory makes this object for a WrappedText only.
    WrappedText* view() const { return static_cast<WrappedText*>(widget()); }
};

// Null for other objects lets Qt go on to its other factories and its defaults.
QAccessibleInterface* wrappedTextFactory(const QString&, QObject* object)
{
    if (auto* text = qobject_cast<WrappedText*>(object))
        return new WrappedTextAccessible(text);
    return nullptr;
}

} // namespace

WrappedText::WrappedText(QWidget* parent)
    : QWidget(parent)
{
    // Runs once per process, with the first widget made; later ones find the static already set.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(wrappedTextFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Wrapping makes the height depend on the width, so layouts must ask heightForWidth.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
}

// The same text again changes nothing, so caret and selection survive a refresh. A new text resets
// both, as old offsets could lie past its end.
void WrappedText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_cursor = m_anchor = 0;
    updateGeometry();
    update();
    // The text serves as the accessible name, so a new text is a new name.
    QAccessibleEvent changed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

// The leading :: calls the free function on the stored string; without it the name would mean this
// member.
void WrappedText::releaseText()
{
    ::releaseText(m_text);
    m_cursor = m_anchor = 0;
    update();
}

int WrappedText::characterCount() const
{
    // A stored CR LF is one line end on screen.
    return int(m_text.size() - m_text.count(QStringLiteral("\r\n")));
}

// Cuts from the laid-out form, so the offsets match the caret's, then turns separators into LF. A
// negative end means up to the end of the text; an end before the start gives an empty string.
QString WrappedText::shownText(int start, int end) const
{
    const LaidOutText shown(m_text);
    const QString& text = shown.text();
    start = std::clamp(start, 0, int(text.size()));
    end = end < 0 ? int(text.size()) : std::clamp(end, start, int(text.size()));
    QString part(text.constData() + start, end - start); // always a buffer of its own
    part.replace(QChar::LineSeparator, u'\n');
    return part;
}

void WrappedText::setCursorPosition(int position)
{
    moveCursor(position, false);
}

void WrappedText::setSelection(int start, int end)
{
    // The old span is read before the change, so announceCursor can tell whether the selection
    // moved.
    const int oldStart = selectionStart();
    const int oldEnd = selectionEnd();
    const int count = characterCount();
    m_anchor = std::clamp(start, 0, count);
    m_cursor = std::clamp(end, 0, count);
    update();
    announceCursor(oldStart, oldEnd);
}

// Valid offsets stop one short of the count, since no character stands at the end of the text.
QRect WrappedText::characterRect(int offset) const
{
    if (offset < 0 || offset >= characterCount())
        return {};
    WrappedLayout text(m_text, font(), width() - 2 * kInset);
    const QTextLine line = text.lineAt(offset);
    if (!line.isValid())
        return {};
    const qreal left = line.cursorToX(offset);
    // The next caret position, not offset + 1, so a character made of several code units is
    // measured whole.
    const qreal right = line.cursorToX(text.layout().nextCursorPosition(offset));
    // In right-to-left text the next position lies to the left, hence min and abs. A character
    // without width, such as a line end, still gets one pixel.
    return QRectF(kInset + std::min(left, right), kInset + line.y(), std::max(1.0, std::abs(right - left)),
                  line.height())
        .toAlignedRect();
}

int WrappedText::offsetAt(const QPoint& point) const
{
    const WrappedLayout text(m_text, font(), width() - 2 * kInset);
    // The layout's origin is inside the inset, so the inset comes off before the hit test.
    return text.offsetAt(QPointF(point) - QPointF(kInset, kInset));
}

int WrappedText::heightForWidth(int width) const
{
    const WrappedLayout text(m_text, font(), width - 2 * kInset);
    // Never below one font height, so an empty text keeps the height of a line.
    return std::max(fontMetrics().height(), text.height()) + 2 * kInset;
}

QSize WrappedText::sizeHint() const
{
    // The longest line plus one spare pixel and both insets, capped at 480: a natural width of 100
    // asks for 105, one of 600 for 480 and wraps.
    const int width = std::min(naturalWidth(m_text, font()) + 1 + 2 * kInset, 480);
    return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const
{
    return {fontMetrics().averageCharWidth() * 4 + 2 * kInset, fontMetrics().height() + 2 * kInset};
}

void WrappedText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The same inner width as in heightForWidth, so the lines break where they were measured.
    WrappedLayout text(m_text, font(), width() - 2 * kInset);
    QList<QTextLayout::FormatRange> selections;
    if (hasSelection()) {
        QTextLayout::FormatRange selected;
        // A format range is a start and a length: a selection from 2 to 5 gives start 2, length 3.
        selected.start = selectionStart();
        selected.length = selectionEnd() - selectionStart();
        selected.format.setBackground(palette().brush(QPalette::Highlight));
        selected.format.setForeground(palette().brush(QPalette::HighlightedText));
        selections.append(selected);
    }
    painter.setPen(palette().color(QPalette::WindowText));
    text.layout().draw(&painter, QPointF(kInset, kInset), selections);
    if (hasFocus()) {
        text.layout().drawCursor(&painter, QPointF(kInset, kInset), m_cursor, 1);
        // The fields' focus look: a 2 px frame in the primary colour, in the inset around the text.
        painter.setPen(QPen(Theme::scheme().primary, 2.0));
        painter.setBrush(Qt::NoBrush);
        // The pen is centred on its path, so moving the edges in by 1 keeps the 2 px frame within
        // the widget and its inset.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
}

void WrappedText::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

void WrappedText::keyPressEvent(QKeyEvent* event)
{
    if (event == QKeySequence::Copy) {
        if (hasSelection())
            Q_EMIT copyRequested(shownText(selectionStart(), selectionEnd()));
        // Accepted without a selection too, so the shortcut does not travel on to the parent.
        event->accept();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        setSelection(0, characterCount());
        event->accept();
        return;
    }

    const bool extend = event->modifiers() & Qt::ShiftModifier;
    const bool byWord = event->modifiers() & Qt::ControlModifier;
    WrappedLayout text(m_text, font(), width() - 2 * kInset);
    const QTextLayout& layout = text.layout();
    const QTextLayout::CursorMode mode = byWord ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
    const QTextLine line = text.lineAt(m_cursor);
    // Stays -1 for a key that moves nothing, which sends the event on to the base class below.
    int target = -1;
    switch (event->key()) {
    case Qt::Key_Left:
        target = layout.previousCursorPosition(m_cursor, mode);
        break;
    case Qt::Key_Right:
        target = layout.nextCursorPosition(m_cursor, mode);
        break;
    case Qt::Key_Home:
        // With Control, Home goes to the start of the whole text, otherwise to the start of the
        // line.
        target = byWord || !line.isValid() ? 0 : line.textStart();
        break;
    case Qt::Key_End:
        if (byWord || !line.isValid()) {
            target = characterCount();
        } else {
            // A line that ends in a stored line end: the caret stops before it.
            target = line.textStart() + line.textLength();
            if (target > line.textStart() && layout.text().at(target - 1) == QChar::LineSeparator)
                --target;
        }
        break;
    case Qt::Key_Up:
    case Qt::Key_Down: {
        if (!line.isValid())
            break;
        // Up on the first line goes to the start of the text and Down on the last to its end;
        // between them the caret's x is looked up in the neighbouring line.
        const int next = line.lineNumber() + (event->key() == Qt::Key_Up ? -1 : 1);
        if (next < 0)
            target = 0;
        else if (next >= layout.lineCount())
            target = characterCount();
        else
            target = layout.lineAt(next).xToCursor(line.cursorToX(m_cursor));
        break;
    }
    default:
        break;
    }
    if (target < 0) {
        QWidget::keyPressEvent(event); // Escape, Enter… belong to the dialog
        return;
    }
    event->accept();
    moveCursor(target, extend);
}

void WrappedText::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // A plain click collapses the selection to the point; Shift keeps the anchor and extends to
    // it.
    moveCursor(offsetAt(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
}

void WrappedText::mouseMoveEvent(QMouseEvent* event)
{
    // Tests buttons(), because button() names no button in a move event. The anchor stays where
    // the press put it.
    if (event->buttons() & Qt::LeftButton)
        moveCursor(offsetAt(event->position().toPoint()), true);
}

void WrappedText::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // Caret and frame are drawn only with focus, so gaining or losing it needs a repaint.
    update();
}

void WrappedText::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
}

// Caret and anchor stay within 0 and the character count, both ends included. Without keepAnchor
// the anchor follows, which leaves nothing selected.
void WrappedText::moveCursor(int position, bool keepAnchor)
{
    const int oldStart = selectionStart();
    const int oldEnd = selectionEnd();
    m_cursor = std::clamp(position, 0, characterCount());
    if (!keepAnchor)
        m_anchor = m_cursor;
    update();
    announceCursor(oldStart, oldEnd);
}

// The caret event goes out on each call, the selection event only when the span differs from the
// old one: moving the caret with nothing selected still shifts the empty span, so both are sent.
void WrappedText::announceCursor(int oldStart, int oldEnd)
{
    QAccessibleTextCursorEvent moved(this, m_cursor);
    QAccessible::updateAccessibility(&moved);
    if (oldStart != selectionStart() || oldEnd != selectionEnd()) {
        QAccessibleTextSelectionEvent selected(this, selectionStart(), selectionEnd());
        QAccessible::updateAccessibility(&selected);
    }
}
