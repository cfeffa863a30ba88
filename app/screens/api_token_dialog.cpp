/*
 * Lays out one text field and two buttons and leaves the connecting to its owner. A click on the
 * connect button hands the field's text to the callback given at construction; the owner then
 * calls setConnecting() when the attempt starts and again when it ends. The click itself does not
 * close the dialog, so a failed attempt leaves the typed token in place.
 */
#include "screens/api_token_dialog.h"

#include "shell/theme.h"
#include "shell/widgets/loading_button.h"
#include "shell/widgets/text_field.h"

#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

ApiTokenDialog::ApiTokenDialog(const QString& initialToken, OnSave onSave, bool connecting, QWidget* parent)
    : TitledDialog(u"Configurar Token de API"_s, parent)
    , m_onSave(std::move(onSave))
{
    setObjectName(u"apiTokenDialog"_s);
    setMinimumWidth(380);
    setMaximumWidth(560);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setDismissOnOutsideClick(true);

    auto* field = new TextField(u"Token"_s, this);
    m_token = field->lineEdit();
    m_token->setObjectName(u"apiTokenInput"_s);
    m_token->setPlaceholderText(u"Pega tu token aquí"_s);
    m_token->setText(initialToken);
    body()->addWidget(field);

    m_cancel = addCancelButton();
    m_connect = addButton(new LoadingButton(u"Conectar y Guardar"_s), u"connectButton"_s, Theme::ButtonVariant::Filled);

    // The token goes exactly as it stands in the field, blanks included.
    connect(m_connect, &QPushButton::clicked, this, [this] { m_onSave(m_token->text()); });
    setFocusProxy(m_token);
    // Comes last because it uses the field and both buttons. A dialog opened while an earlier
    // attempt still runs starts out busy.
    setConnecting(connecting);
}

void ApiTokenDialog::setConnecting(bool connecting)
{
    m_token->setReadOnly(connecting);
    m_cancel->setEnabled(!connecting);
    m_connect->setBusy(connecting);
}
