/*
 * Builds the question shown before a password entry is deleted, naming its site, with a cancel
 * button and a red confirming button that closes the dialog with true.
 */
#include "screens/confirm_delete_dialog.h"

#include "shell/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

ConfirmDeleteDialog::ConfirmDeleteDialog(const QString& site, QWidget* parent)
    : TitledDialog(u"Confirmar Eliminación"_s, parent)
{
    setObjectName(u"confirmDeleteDialog"_s);
    setMinimumWidth(400);
    setMaximumWidth(520);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto* message = new QLabel(u"¿Estás seguro de que quieres eliminar la contraseña para \""_s + site +
                                   u"\"? Esta acción no se puede deshacer."_s,
                               this);
    message->setObjectName(u"confirmMessage"_s);
    message->setWordWrap(true);
    // The site name is the user's own text; as plain text, a name such as "<b>x</b>" is shown
    // literally.
    message->setTextFormat(Qt::PlainText);
    Theme::setRole(message, Theme::TextRole::Body);
    body()->addWidget(message);

    auto* cancel = addCancelButton();
    auto* confirm =
        addButton(new QPushButton(u"Eliminar"_s), u"confirmDeleteButton"_s, Theme::ButtonVariant::DangerText);

    connect(confirm, &QPushButton::clicked, this, [this] { accept(true); });
    // Focus given to the dialog lands on cancel, so a key pressed too soon does not delete.
    setFocusProxy(cancel);
}
