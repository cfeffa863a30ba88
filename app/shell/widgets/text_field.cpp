/*
 * Stacks a label over a line edit and lays icon buttons and a leading icon on top of the edit, as
 * its children. placeAdornments positions them and sets the text margins that keep typed text
 * clear of them; it runs when one is added and again from the event filter when the edit is
 * resized or shown.
 */
#include "shell/widgets/text_field.h"

#include "crypto/secure_memory.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
constexpr int kButtonSize = 34;
constexpr int kIconSize = 20;
constexpr int kInset = 4;
} // namespace

TextField::TextField(const QString& label, QWidget* parent)
    : QWidget(parent)
    , m_label(new QLabel(label, this))
    , m_edit(new QLineEdit(this))
{
    Theme::setRole(m_label, Theme::TextRole::BodySmall);
    m_label->setBuddy(m_edit);
    m_edit->setAccessibleName(label);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Theme::kSpaceXs + 2);
    layout->addWidget(m_label);
    layout->addWidget(m_edit);
    setFocusProxy(m_edit);
    m_edit->installEventFilter(this);
}

// The edit is still alive here: child widgets go later, in QWidget's destructor.
TextField::~TextField()
{
    // Fields hold master passwords, passwords and tokens. The field's text is wiped when only the
    // field (and the copy taken here) holds it; a text it shares, such as a record the form was
    // filled from, is left to that holder, which wipes it when it lets go.
    QString text = m_edit->text();
    if (textHolders(text) == 2)
        wipeText(text);
    // What an unmasked field shows is a copy of its own, held by its text layout only.
    QString shown = m_edit->displayText();
    wipeText(shown);
}

void TextField::setMasked(bool masked)
{
    m_edit->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
}

bool TextField::isMasked() const
{
    return m_edit->echoMode() == QLineEdit::Password;
}

QToolButton* TextField::addTrailingButton(Theme::Icon icon, const QString& toolTip, const QString& objectName)
{
    auto* button = new QToolButton(m_edit);
    button->setObjectName(objectName);
    button->setIcon(Theme::icon(icon));
    button->setIconSize(QSize(kIconSize, kIconSize));
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    button->setCursor(Qt::PointingHandCursor);
    // Reachable with Tab, but a click leaves the focus, and so the cursor, in the edit.
    button->setFocusPolicy(Qt::TabFocus);
    button->setFixedSize(kButtonSize, kButtonSize);
    button->setProperty("iconButton", true);
    // The first arg puts 34 into each %1; the second gives a radius of 17, half the side, for a
    // round button.
    button->setStyleSheet(QStringLiteral("min-width: %1px; max-width: %1px; min-height: %1px; max-height: %1px;"
                                         "border-radius: %2px;")
                              .arg(kButtonSize)
                              .arg(kButtonSize / 2));
    m_trailing.append(button);
    placeAdornments();
    return button;
}

void TextField::setLeadingIcon(Theme::Icon icon)
{
    if (!m_leading) {
        m_leading = new QLabel(m_edit);
        // Clicks on the icon pass through to the edit beneath.
        m_leading->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_leading->setFixedSize(kIconSize, kIconSize);
    }
    m_leading->setPixmap(Theme::icon(icon).pixmap(kIconSize, kIconSize));
    placeAdornments();
}

void TextField::placeAdornments()
{
    // Walks back from the last button added, so that one ends up rightmost. `right` is the
    // distance from the edit's right end to the current button's left side: two buttons of 34 land
    // at width - 38 and width - 72. Hidden ones take no room.
    int right = kInset;
    for (auto it = m_trailing.rbegin(); it != m_trailing.rend(); ++it) {
        QToolButton* button = *it;
        if (button->isHidden())
            continue;
        right += button->width();
        button->move(m_edit->width() - right, (m_edit->height() - button->height()) / 2);
    }
    int left = 0;
    if (m_leading) {
        m_leading->move(Theme::kSpaceM, (m_edit->height() - m_leading->height()) / 2);
        left = m_leading->width() + Theme::kSpaceS;
    }
    // With no button showing, `right` is still kInset and the right margin is 0.
    m_edit->setTextMargins(left, 0, right > kInset ? right - Theme::kSpaceS : 0, 0);
}

bool TextField::eventFilter(QObject* watched, QEvent* event)
{
    // Places depend on the edit's size; by its Show event, buttons that appear with it no longer
    // count as hidden.
    if (watched == m_edit && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        placeAdornments();
    if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)
        placeAdornments();
    return QWidget::eventFilter(watched, event);
}
