/*
 * Shows the token dialog and carries out the connection it asks for. run() waits until the dialog
 * closes, while the dialog's callback starts connectAndSaveToken() beside it. The m_isConnecting
 * flag belongs to the flow rather than the dialog, so a dialog opened again during an attempt
 * shows it and cannot start a second one.
 */
#include "screens/api_token_flow.h"

#include "context/app_context.h"
#include "protocol/errors.h"
#include "screens/api_token_dialog.h"
#include "screens/while_alive.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/ui_context.h"
#include "sync/cloud_connection_service.h"

using namespace Qt::StringLiterals;

ApiTokenFlow::ApiTokenFlow(UiContext& ui, VaultKey key, QObject* parent)
    : QObject(parent)
    , m_ui(ui)
    , m_key(std::move(key))
    , m_deviceInfo(ui.app.deviceInfo(), ui.app.clock())
{
}

QCoro::Task<> ApiTokenFlow::run(QString currentToken)
{
    auto* dialog = new ApiTokenDialog(
        currentToken,
        whileAlive(this, [](ApiTokenFlow& flow, const QString& token) { flow.connectAndSaveToken(token); }),
        m_isConnecting);
    m_dialog = dialog;
    co_await m_ui.navigator.showDialog(dialog);
}

QCoro::Task<> ApiTokenFlow::connectAndSaveToken(QString token)
{
    if (m_isConnecting)
        co_return;
    m_isConnecting = true;
    if (m_dialog)
        m_dialog->setConnecting(true);
    // This object may be destroyed during the await below, so members are touched afterwards only
    // while this pointer is set.
    QPointer<ApiTokenFlow> self(this);
    UiContext& ui = m_ui;
    const QString operatingSystem = m_deviceInfo.getOperatingSystem();
    try {
        co_await CloudConnectionService::connectAndSaveToken(ui.app, token, operatingSystem, m_key);
        if (self) {
            Q_EMIT tokenSaved(token);
            if (m_dialog && m_dialog->isOpen())
                m_dialog->accept();
            ui.notices.show(u"¡Conectado a la nube con éxito!"_s, NoticeColour::Success);
        }
    } catch (const std::exception& e) {
        // The dialog stays open with the typed token, to be corrected and tried again.
        if (self)
            ui.notices.show(u"Error al conectar: "_s + errorText(e), NoticeColour::Failure);
    }
    if (!self)
        co_return;
    // Reached after success and failure alike; without the reset, the check at the top would turn
    // away later attempts.
    m_isConnecting = false;
    if (m_dialog)
        m_dialog->setConnecting(false);
}
