/*
 * Shows a name field and runs the caller's save coroutine from the "Guardar" button. The dialog
 * may be destroyed while that save is pending, so the code after the wait checks for it before
 * touching members.
 */
#include "screens/rename_category_dialog.h"

#include "shell/theme.h"
#include "shell/widgets/text_field.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

RenameCategoryDialog::RenameCategoryDialog(const QString& currentName, OnSave onSave, QWidget* parent)
    : TitledDialog(u"Renombrar Categoría"_s, parent)
    , m_currentName(currentName)
    , m_onSave(std::move(onSave))
{
    setObjectName(u"renameCategoryDialog"_s);
    setMinimumWidth(360);
    setMaximumWidth(480);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setDismissOnOutsideClick(true);

    auto* field = new TextField(QString(), this);
    field->label()->hide();
    m_name = field->lineEdit();
    m_name->setObjectName(u"categoryNameInput"_s);
    m_name->setText(currentName);
    body()->addWidget(field);

    addCancelButton();
    auto* saveButton = addButton(new QPushButton(u"Guardar"_s), u"saveButton"_s, Theme::ButtonVariant::Filled);

    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    setFocusProxy(m_name);
}

QCoro::Task<> RenameCategoryDialog::save()
{
    const QString name = m_name->text().trimmed();
    // Compared after trimming: with "Casa" as the current name, " Casa " does nothing. m_saving
    // turns away a second click while a save is pending.
    if (name.isEmpty() || name == m_currentName || m_saving)
        co_return;
    m_saving = true;
    QPointer<RenameCategoryDialog> self(this);
    const OnSave onSave = m_onSave; // kept in this frame in case the dialog goes meanwhile
    bool saved = false;
    try {
        co_await onSave(name);
        saved = true;
    } catch (const std::exception&) {
        saved = false; // the dialog stays open with the name, for another try
    }
    if (!self)
        co_return;
    // Cleared after a failure too, or the next try would be ignored.
    m_saving = false;
    // The dialog may have been dismissed during the save, and then there is nothing left to
    // accept.
    if (saved && isOpen())
        accept();
}
