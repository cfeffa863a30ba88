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

    m_cancel = new QPushButton(u"Cancelar"_s);
    m_cancel->setObjectName(u"cancelButton"_s);
    Theme::setVariant(m_cancel, Theme::ButtonVariant::Text);
    m_connect = new LoadingButton(u"Conectar y Guardar"_s);
    m_connect->setObjectName(u"connectButton"_s);
    Theme::setVariant(m_connect, Theme::ButtonVariant::Filled);
    buttons()->addWidget(m_cancel);
    buttons()->addWidget(m_connect);

    connect(m_cancel, &QPushButton::clicked, this, [this] { reject(); });
    // The token goes exactly as it stands in the field, blanks included.
    connect(m_connect, &QPushButton::clicked, this, [this] { m_onSave(m_token->text()); });
    setFocusProxy(m_token);
    setConnecting(connecting);
}

void ApiTokenDialog::setConnecting(bool connecting)
{
    m_token->setReadOnly(connecting);
    m_cancel->setEnabled(!connecting);
    m_connect->setBusy(connecting);
}
