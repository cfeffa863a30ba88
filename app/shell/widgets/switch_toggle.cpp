/*
 * Paints a switch from one number, m_position, which sets the colours, the thumb's size and its
 * place between off (0) and on (1). A click arrives at nextCheckState, which has slideTo animate
 * that number; a setChecked from code arrives at checkStateSet, which jumps to the end at once.
 * The animation's ticks write m_position and ask for a repaint.
 */
#include "shell/widgets/switch_toggle.h"

#include "shell/drawn_icon_engine.h"
#include "shell/theme.h"

#include <QPainter>
#include <QVariantAnimation>

namespace {
constexpr int kWidth = 52;
constexpr int kHeight = 32;
} // namespace

SwitchToggle::SwitchToggle(QWidget* parent)
    : QAbstractButton(parent)
    , m_animation(new QVariantAnimation(this))
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover); // repaint as the pointer comes and goes
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_animation->setDuration(140);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_position = value.toDouble();
        update();
    });
}

QSize SwitchToggle::sizeHint() const
{
    return {kWidth + 4, kHeight + 4};
}

void SwitchToggle::checkStateSet()
{
    QAbstractButton::checkStateSet();
    // A slide still running would overwrite the new position at its next tick.
    m_animation->stop();
    m_position = isChecked() ? 1.0 : 0.0;
    update();
}

void SwitchToggle::nextCheckState()
{
    // Qt does not call checkStateSet for a change made inside nextCheckState, so m_position still
    // holds the old place for the slide to start from.
    QAbstractButton::nextCheckState();
    slideTo(isChecked());
}

void SwitchToggle::slideTo(bool on)
{
    m_animation->stop();
    // Starting from the present place lets a click in mid-slide turn back without a jump: at 0.4
    // on the way to on, it slides from 0.4 to 0.
    m_animation->setStartValue(m_position);
    m_animation->setEndValue(on ? 1.0 : 0.0);
    m_animation->start();
}

void SwitchToggle::paintEvent(QPaintEvent*)
{
    const Theme::Scheme& s = Theme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.38);
    const QRectF track((width() - kWidth) / 2.0, (height() - kHeight) / 2.0, kWidth, kHeight);
    const double p = m_position;
    auto mix = [p](const QColor& off, const QColor& on) {
        return QColor::fromRgbF(off.redF() + (on.redF() - off.redF()) * p,
                                off.greenF() + (on.greenF() - off.greenF()) * p,
                                off.blueF() + (on.blueF() - off.blueF()) * p);
    };

    painter.setPen(p < 0.5 ? QPen(s.outline, 2.0) : QPen(Qt::NoPen));
    painter.setBrush(mix(s.surfaceContainerHighest, s.primary));
    painter.drawRoundedRect(track.adjusted(1, 1, -1, -1), kHeight / 2.0 - 1, kHeight / 2.0 - 1);

    const double thumb = 16.0 + 8.0 * p;
    const double left = track.left() + kHeight / 2.0;
    const double right = track.right() - kHeight / 2.0;
    // The centre runs from 16 to 36 pixels in from the track's left edge, while the thumb grows
    // from 16 to 24 across.
    const QPointF centre(left + (right - left) * p, track.center().y());
    if (hasFocus() || underMouse() || isDown()) {
        QColor halo = p < 0.5 ? s.onSurface : s.primary;
        halo.setAlphaF(hasFocus() ? 0.14f : 0.08f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(halo);
        painter.drawEllipse(centre, 20, 20);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(mix(s.outline, s.onPrimary));
    painter.drawEllipse(centre, thumb / 2, thumb / 2);
    if (p > 0.6) {
        painter.save();
        painter.translate(centre.x() - 8, centre.y() - 8);
        painter.scale(16.0 / 24.0, 16.0 / 24.0);
        DrawnIconEngine::draw(painter, Theme::Icon::Check, s.primary);
        painter.restore();
    }
}
