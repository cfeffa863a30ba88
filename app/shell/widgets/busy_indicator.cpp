/*
 * Draws an arc whose angle and length are computed from elapsed time rather than from a count of
 * frames. The timer only asks for repaints, so late or dropped ticks make the motion coarser but
 * not slower. Showing starts the timer and hiding stops it.
 */
#include "shell/widgets/busy_indicator.h"

#include "shell/theme.h"

#include <QPainter>

#include <cmath>
#include <numbers>

BusyIndicator::BusyIndicator(int diameter, QWidget* parent)
    : QWidget(parent)
    , m_diameter(diameter)
    , m_colour(Theme::scheme().primary)
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void BusyIndicator::setColor(const QColor& colour)
{
    m_colour = colour;
    update();
}

QSize BusyIndicator::sizeHint() const
{
    return {m_diameter, m_diameter};
}

void BusyIndicator::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The clock is started once and runs on through hiding.
    if (!m_clock.isValid())
        m_clock.start();
    m_timer.start();
}

void BusyIndicator::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}

void BusyIndicator::paintEvent(QPaintEvent*)
{
    const double t = m_clock.isValid() ? m_clock.elapsed() / 1000.0 : 0.0;
    // The head turns steadily; the tail grows and shrinks, so the arc breathes as it spins.
    const double rotation = std::fmod(t * 300.0, 360.0);
    // A cosine wave from 0 to 1 and back every 1.4 seconds, giving spans from 30 to 270 degrees.
    const double breath = (1.0 - std::cos(t * std::numbers::pi * 2.0 / 1.4)) / 2.0;
    const double span = 30.0 + 240.0 * breath;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double pen = std::max(2.0, m_diameter / 10.0);
    painter.setPen(QPen(m_colour, pen, Qt::SolidLine, Qt::RoundCap));
    // The arc is stroked along its centre line, so half the pen, plus a pixel for smoothing, must
    // fit inside the widget.
    const QRectF box = QRectF(rect()).adjusted(pen / 2 + 1, pen / 2 + 1, -pen / 2 - 1, -pen / 2 - 1);
    // Qt counts sixteenths of a degree anticlockwise; the negated start makes the arc turn
    // clockwise.
    painter.drawArc(box, int(-rotation * 16), int(span * 16));
}
