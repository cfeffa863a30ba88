/*
 * Shows how strong a typed password is and asks for confirmation of a weak one. Each text change
 * is analysed by PasswordUtils; the result is kept in the meter, written to the label and read
 * back by the bar when it paints. The confirmation is static and needs no meter, only a navigator
 * for its dialog.
 */
#include "screens/strength_meter.h"

#include "screens/confirmation_dialog.h"
#include "shell/navigator.h"
#include "shell/theme.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

// A progress bar underneath, so that assistive technology reads it as one: its value is the strength
// in percent, its description the rating.
class StrengthMeter::Bar : public QProgressBar
{
public:
    static constexpr int kHeight = 6;

    // Keeps only the pointer, as the meter is still under construction here; its analysis is first
    // read when painting.
    explicit Bar(const StrengthMeter* meter)
        : m_meter(meter)
    {
        setFixedHeight(kHeight);
        setRange(0, 100);
        setValue(0);
        setTextVisible(false);
        setAccessibleName(u"Seguridad de la contraseña"_s);
    }

protected:
    // Paints from the analysis, not from the rounded value: a strength of 0.455 on a bar 200 wide
    // fills 91 pixels, although the value says 46. The radius is half the height, which makes the
    // ends semicircles.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal radius = kHeight / 2.0;
        QPainterPath track;
        track.addRoundedRect(QRectF(rect()), radius, radius);
        painter.fillPath(track, Theme::scheme().surfaceContainerHighest);
        const qreal fraction = std::clamp(m_meter->analysis().strength, 0.0, 1.0);
        if (fraction <= 0)
            return;
        QPainterPath fill;
        fill.addRoundedRect(QRectF(0, 0, width() * fraction, height()), radius, radius);
        painter.fillPath(fill, m_meter->analysis().colour);
    }

private:
    const StrengthMeter* m_meter;
};

StrengthMeter::StrengthMeter(QWidget* parent)
    : QWidget(parent)
    , m_bar(new Bar(this))
    , m_label(new QLabel(this))
{
    setObjectName(u"strengthMeter"_s);
    m_bar->setParent(this);
    m_label->setObjectName(u"strengthLabel"_s);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Theme::kSpaceXs);
    layout->addWidget(m_bar);
    layout->addWidget(m_label);
}

// The analysis is stored before the bar is touched, because the bar's painting reads it from here.
void StrengthMeter::setAnalysis(const PasswordAnalysis& analysis)
{
    m_analysis = analysis;
    m_label->setText(analysis.label);
    m_bar->setAccessibleDescription(analysis.label);
    // Clamped first, so a strength outside 0 to 1 still lands in the bar's range.
    m_bar->setValue(qRound(std::clamp(analysis.strength, 0.0, 1.0) * 100));
    // A style sheet, so the application's own label colours cannot override the rating's.
    m_label->setStyleSheet(u"color: %1; font-weight: bold;"_s.arg(analysis.colour.name()));
    // Two ratings can round to the same percentage, and then setValue alone repaints nothing even
    // if the colour differs.
    m_bar->update();
}

void StrengthMeter::showPasswordOf(const QString& password)
{
    setAnalysis(PasswordUtils::checkPasswordStrength(password));
    // An empty field hides bar and label together.
    setVisible(!password.isEmpty());
}

// The password is taken by value, since a coroutine's reference parameter could dangle while the
// dialog is open.
QCoro::Task<bool> StrengthMeter::confirmIfWeak(Navigator& navigator, QString password)
{
    if (!PasswordUtils::isWeak(PasswordUtils::checkPasswordStrength(password)))
        co_return true;
    auto* dialog = new ConfirmationDialog(QStringLiteral("Contraseña débil"),
                                          QStringLiteral("Tu contraseña maestra es débil. ¿Usarla de todos modos?"),
                                          QStringLiteral("Usarla de todos modos"));
    dialog->setObjectName(QStringLiteral("weakPasswordDialog"));
    const QVariant answer = co_await navigator.showDialog(dialog);
    // An answer without a value converts to false, so it counts as a refusal.
    co_return answer.toBool();
}
