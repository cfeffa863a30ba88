#include "screens/wrapped_text.h"

#include "crypto/secure_memory.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace {

// The text as a layout takes it: a stored line end (LF, CR LF or CR) starts a new line, which a
// layout does only for the Unicode line separator. The copy, made only when there are line ends,
// is wiped once laid out (notes may be secret).
struct LaidOutText
{
    explicit LaidOutText(const QString& text)
        : original(text)
    {
        if (text.contains(u'\n') || text.contains(u'\r')) {
            copy = text;
            copy.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
            copy.replace(u'\r', QChar::LineSeparator);
            copy.replace(u'\n', QChar::LineSeparator);
        }
    }
    ~LaidOutText() { wipeText(copy); }
    const QString& text() const { return copy.isNull() ? original : copy; }

    const QString& original;
    QString copy;
};

// Lays the text out in `width` and returns its height; draws it when a painter is given.
int layOut(const QString& text, const QFont& font, int width, QPainter* painter = nullptr)
{
    const LaidOutText shown(text);
    QTextLayout layout(shown.text(), font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const qreal leading = QFontMetricsF(font).leading();
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(1, width));
        height += leading;
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    if (painter)
        layout.draw(painter, QPointF(0, 0));
    return int(std::ceil(height));
}

// The width of the longest line, unwrapped.
int naturalWidth(const QString& text, const QFont& font)
{
    const LaidOutText shown(text);
    QTextLayout layout(shown.text(), font);
    qreal widest = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(1e6);
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return int(std::ceil(widest));
}

} // namespace

WrappedText::WrappedText(QWidget* parent)
    : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappedText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

void WrappedText::releaseText()
{
    ::releaseText(m_text);
    update();
}

int WrappedText::heightForWidth(int width) const
{
    return std::max(fontMetrics().height(), layOut(m_text, font(), width));
}

QSize WrappedText::sizeHint() const
{
    const int width = std::min(naturalWidth(m_text, font()) + 1, 480);
    return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const
{
    return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()};
}

void WrappedText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    layOut(m_text, font(), width(), &painter);
}

void WrappedText::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}
