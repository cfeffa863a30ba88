/*
 * Swaps the label and icon for a centred spinner while busy, then puts back what was saved.
 */
#include "shell/widgets/loading_button.h"

#include "shell/theme.h"
#include "shell/widgets/busy_indicator.h"

LoadingButton::LoadingButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent)
    , m_indicator(new BusyIndicator(20, this))
{
    m_indicator->hide();
    m_indicator->setColor(Theme::scheme().onSurfaceVariant);
}

void LoadingButton::setBusy(bool busy)
{
    // A repeated busy call must stop here, or the blank text would be saved over the real label.
    if (busy == m_busy)
        return;
    m_busy = busy;
    if (busy) {
        // Taken before the text is cleared, so the button cannot shrink around the empty label.
        setMinimumWidth(width());
        m_label = text();
        m_icon = icon();
        setText(QString());
        setIcon(QIcon());
        setEnabled(false);
        m_indicator->move((width() - m_indicator->width()) / 2, (height() - m_indicator->height()) / 2);
        m_indicator->show();
    } else {
        m_indicator->hide();
        setText(m_label);
        setIcon(m_icon);
        setEnabled(true);
        setMinimumWidth(0);
    }
}

void LoadingButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    // Keeps the spinner centred: at width 120 its left edge is at 50.
    m_indicator->move((width() - m_indicator->width()) / 2, (height() - m_indicator->height()) / 2);
}
