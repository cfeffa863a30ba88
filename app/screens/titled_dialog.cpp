/*
 * Sets up the frame that dialogs fill in: title on top, body in the middle, buttons below. Derived
 * dialogs add their content to the body and their buttons through addButton, which puts them from
 * left to right in the order of the calls.
 */
#include "screens/titled_dialog.h"

#include "shell/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

TitledDialog::TitledDialog(const QString& title, QWidget* parent)
    : Dialog(parent)
    , m_title(new QLabel(title, this))
    , m_body(new QVBoxLayout)
    , m_buttons(new QHBoxLayout)
{
    m_title->setObjectName(u"dialogTitle"_s);
    m_title->setWordWrap(true);
    m_title->setTextFormat(Qt::PlainText); // titles may be the user's own texts
    Theme::setRole(m_title, Theme::TextRole::Headline);
    setAccessibleName(title);

    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(Theme::kSpaceL);
    m_buttons->setContentsMargins(0, 0, 0, 0);
    m_buttons->setSpacing(Theme::kSpaceS);
    // The stretch comes first, so it takes the spare width and keeps later buttons at the right.
    m_buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(Theme::kDialogPadding, Theme::kDialogPadding, Theme::kDialogPadding,
                               Theme::kDialogPadding);
    layout->setSpacing(Theme::kSpaceL);
    layout->addWidget(m_title);
    // Only the body stretches: extra height goes to it, and the outer layout takes ownership of it
    // here.
    layout->addLayout(m_body, 1);
    layout->addSpacing(Theme::kSpaceXs);
    layout->addLayout(m_buttons);
}

void TitledDialog::placeButton(QPushButton* button, const QString& objectName, Theme::ButtonVariant variant)
{
    button->setObjectName(objectName);
    Theme::setVariant(button, variant);
    m_buttons->addWidget(button);
}

// Goes through addButton like other buttons, so it stands where the call falls in the order.
QPushButton* TitledDialog::addCancelButton()
{
    auto* cancel = addButton(new QPushButton(u"Cancelar"_s), u"cancelButton"_s, Theme::ButtonVariant::Text);
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    return cancel;
}
