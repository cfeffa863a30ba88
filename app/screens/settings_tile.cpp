/*
 * Builds one row of the settings list as a button whose icon and texts are child widgets. Layout
 * and wrapping come from the children, while the button supplies the click, the focus and the
 * pressed state. The button's own text and accessible description mirror the two labels, so a
 * change to a label has to reach both. Painting adds only a translucent layer for hover, focus and
 * press.
 */
#include "screens/settings_tile.h"

#include "shell/widgets/key_activation.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {
constexpr int kIconSize = 24;
}

SettingsTile::SettingsTile(Theme::Icon icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent)
    , m_iconKind(icon)
    , m_icon(new QLabel(this))
    , m_title(new QLabel(title, this))
    , m_subtitle(new QLabel(subtitle, this))
    , m_row(new QHBoxLayout(this))
{
    // Entering and leaving then trigger a repaint, which the hover layer in paintEvent depends on.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Its height follows its width (the texts wrap); a fixed height would be the one its texts
    // need at the narrow width of its size hint, far taller than at the list's width.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setText(title); // what assistive technology reads for the row
    setAccessibleDescription(subtitle);

    m_icon->setPixmap(Theme::icon(icon).pixmap(kIconSize, kIconSize));
    // A fixed box keeps the titles of all rows starting at the same x.
    m_icon->setFixedSize(kIconSize, kIconSize);
    m_title->setObjectName(u"tileTitle"_s);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    Theme::setRole(m_title, Theme::TextRole::Body);
    m_subtitle->setObjectName(u"tileSubtitle"_s);
    m_subtitle->setTextFormat(Qt::PlainText);
    m_subtitle->setWordWrap(true);
    Theme::setRole(m_subtitle, Theme::TextRole::BodySmall);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);

    m_row->setContentsMargins(Theme::kSpaceL, Theme::kSpaceM, Theme::kSpaceL, Theme::kSpaceM);
    m_row->setSpacing(Theme::kSpaceL);
    m_row->addWidget(m_icon, 0, Qt::AlignVCenter);
    // The stretch gives the texts all spare width, which pushes a trailing widget to the right
    // end.
    m_row->addLayout(texts, 1);
}

// Label and accessible description change together; otherwise a screen reader would go on reading
// the old state.
void SettingsTile::setSubtitle(const QString& subtitle)
{
    m_subtitle->setText(subtitle);
    setAccessibleDescription(subtitle);
}

QString SettingsTile::subtitle() const
{
    return m_subtitle->text();
}

void SettingsTile::addTrailingWidget(QWidget* widget)
{
    m_row->addWidget(widget, 0, Qt::AlignVCenter);
}

// Draws the pixmap again from the stored icon kind, since a finished pixmap has no colour to
// change.
void SettingsTile::setDestructive()
{
    const QColor red = Theme::scheme().error;
    m_icon->setPixmap(Theme::icon(m_iconKind, red).pixmap(kIconSize, kIconSize));
    m_title->setStyleSheet(u"color: %1; font-weight: bold;"_s.arg(red.name()));
}

// Keys that pressOnEnter does not take go on to the base class, which handles Space.
void SettingsTile::keyPressEvent(QKeyEvent* event)
{
    if (!pressOnEnter(this, event))
        QAbstractButton::keyPressEvent(event);
}

void SettingsTile::paintEvent(QPaintEvent*)
{
    // The row itself is drawn by its children; only the touch feedback is painted here.
    QPainter painter(this);
    // A press outranks hover and focus, and a disabled row gets no layer. Children are painted
    // after their parent, so the layer lies behind icon and texts.
    const QColor ink = Theme::scheme().onSurface;
    double alpha = 0.0;
    if (isEnabled() && isDown())
        alpha = 0.12;
    else if (isEnabled() && (underMouse() || hasFocus()))
        alpha = 0.08;
    if (alpha > 0.0) {
        QColor overlay = ink;
        overlay.setAlphaF(float(alpha));
        painter.fillRect(rect(), overlay);
    }
}
