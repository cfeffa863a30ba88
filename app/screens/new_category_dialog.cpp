/*
 * Takes a category name and awaits the save action with it, closing on success and staying open on
 * an exception. A name of nothing but spaces is empty once trimmed, and then nothing happens.
 */
#include "screens/new_category_dialog.h"

#include "shell/theme.h"
#include "shell/widgets/text_field.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

NewCategoryDialog::NewCategoryDialog(OnSave onSave, QWidget* parent)
    : TitledDialog(u"Nueva Categoría"_s, parent)
    , m_onSave(std::move(onSave))
{
    setObjectName(u"newCategoryDialog"_s);
    setMinimumWidth(360);
    setMaximumWidth(480);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto* field = new TextField(u"Nombre de la categoría"_s, this);
    m_name = field->lineEdit();
    m_name->setObjectName(u"categoryNameInput"_s);
    body()->addWidget(field);

    addCancelButton();
    auto* saveButton = addButton(new QPushButton(u"Guardar"_s), u"saveButton"_s, Theme::ButtonVariant::Filled);

    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    setFocusProxy(m_name);
}

QCoro::Task<> NewCategoryDialog::save()
{
    const QString name = m_name->text().trimmed();
    if (name.isEmpty())
        co_return;
    QPointer<NewCategoryDialog> self(this);
    // Copied into the coroutine's frame, so the callable outlives the dialog if that is destroyed
    // during the save.
    const OnSave onSave = m_onSave;
    try {
        co_await onSave(name);
    } catch (const std::exception&) {
        co_return; // the dialog stays open with the name, for another try
    }
    // The dialog may have been cancelled while the save ran; it is accepted only if still open.
    if (self && isOpen())
        accept();
}
