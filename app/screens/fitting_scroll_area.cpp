#include "screens/fitting_scroll_area.h"

#include <QEvent>
#include <QScrollBar>

FittingScrollArea::FittingScrollArea(QWidget* parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    viewport()->setAutoFillBackground(false);
    // What it holds takes the keyboard, and the area scrolls to the focused one: no stop of its own.
    setFocusPolicy(Qt::NoFocus);
}

QSize FittingScrollArea::sizeHint() const
{
    QWidget* content = widget();
    if (!content)
        return QScrollArea::sizeHint();
    const QSize hint = content->sizeHint();
    const int width = std::max(hint.width(), viewport()->width());
    const int height = content->hasHeightForWidth() ? content->heightForWidth(width) : hint.height();
    return {hint.width() + verticalScrollBar()->sizeHint().width(), height};
}

QSize FittingScrollArea::minimumSizeHint() const
{
    return {QScrollArea::minimumSizeHint().width(), 0};
}

bool FittingScrollArea::eventFilter(QObject* watched, QEvent* event)
{
    // The content's layout changed (a row appeared, the notes grew): ask the dialog to re-fit.
    if (watched == widget() && event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

void FittingScrollArea::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    // The width decides the height of wrapped text; a new width may need a new height.
    updateGeometry();
}
