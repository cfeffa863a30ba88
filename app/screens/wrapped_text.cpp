#include "screens/wrapped_text.h"

#include "crypto/secure_memory.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace {

// Lays the text out in `width` and returns its height; draws it when a painter is given.
int layOut(const QString& text, const QFont& font, int width, QPainter* painter = nullptr)
{
    QTextLayout layout(text, font);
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
    const int width = std::min(fontMetrics().horizontalAdvance(m_text) + 1, 480);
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
