/*
 * Runs the two directions of the biometric switch as coroutines. Switching on goes from the
 * system's check to the password dialog, whose confirm action runs enableWithMasterPassword();
 * switching off is a single call to the biometric service. enabledChanged is emitted only after
 * the awaited work has succeeded, so a refusal or an error leaves the listener's state alone.
 */
#include "screens/biometric_switch_flow.h"

#include "context/app_context.h"
#include "device/biometric_enrolment.h"
#include "protocol/errors.h"
#include "screens/master_password_dialog.h"
#include "screens/while_alive.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/ui_context.h"
#include "utils/console.h"

using namespace Qt::StringLiterals;

namespace {

QString boolText(bool value)
{
    return value ? u"true"_s : u"false"_s;
}

} // namespace

BiometricSwitchFlow::BiometricSwitchFlow(UiContext& ui, QObject* parent)
    : QObject(parent)
    , m_ui(ui)
    , m_biometric(ui.app.authenticator(), ui.app.secureStore(), ui.app.preferences())
{
}

QCoro::Task<> BiometricSwitchFlow::run(bool enable)
{
    consoleLine(u"[SettingsScreen] Interruptor biométrico cambiado a: "_s + boolText(enable));
    QPointer<BiometricSwitchFlow> self(this);
    if (enable) {
        consoleLine(u"[SettingsScreen] Intentando autenticar al usuario..."_s);
        const bool passed = co_await m_biometric.authenticate(BiometricService::kEnableReason);
        consoleLine(u"[SettingsScreen] Resultado de la autenticación: "_s + boolText(passed));
        // A refusal and a flow destroyed during the check both end here. The test has to come
        // before the next call, which uses members.
        if (!passed || !self) {
            consoleLine(u"[SettingsScreen] Autenticación fallida o el widget ya no está montado."_s);
            co_return;
        }
        consoleLine(u"[SettingsScreen] Autenticación exitosa. Mostrando diálogo de contraseña maestra..."_s);
        co_await promptForMasterPasswordAndEnable();
        co_return;
    }

    consoleLine(u"[SettingsScreen] Deshabilitando biometría..."_s);
    UiContext& ui = m_ui;
    try {
        co_await m_biometric.disableBiometrics();
    } catch (const std::exception&) {
        co_return; // not reported: the switch keeps its position
    }
    if (!self)
        co_return;
    Q_EMIT enabledChanged(false);
    ui.notices.show(u"Desbloqueo biométrico desactivado."_s);
    consoleLine(u"[SettingsScreen] Biometría deshabilitada."_s);
}

QCoro::Task<> BiometricSwitchFlow::promptForMasterPasswordAndEnable()
{
    auto* dialog = new MasterPasswordDialog(u"Confirma tu contraseña maestra"_s, u"Habilitar"_s);
    dialog->setObjectName(u"enableBiometricDialog"_s);
    dialog->setShowsBusy(true);
    // The dialog is captured as a QPointer because it can be gone before the awaited work that its
    // own confirm action starts has finished.
    dialog->setOnConfirm(whileAlive(
        this, [target = QPointer<MasterPasswordDialog>(dialog)](BiometricSwitchFlow& flow, QString password) {
            return flow.enableWithMasterPassword(target, std::move(password));
        }));
    co_await m_ui.navigator.showDialog(dialog);
}

// The flow and the dialog can disappear independently during the await, so each is tested
// separately before use. On failure the early return skips both the signal and the closing, which
// lets the user try again in the same dialog.
QCoro::Task<> BiometricSwitchFlow::enableWithMasterPassword(QPointer<MasterPasswordDialog> dialog, QString password)
{
    QPointer<BiometricSwitchFlow> self(this);
    // Taken out of the member before the await, because the success notice is shown even when this
    // object no longer exists.
    UiContext& ui = m_ui;
    try {
        co_await enableBiometricsWithMasterPassword(ui.app, password);
    } catch (const std::exception& e) {
        // The dialog stays open with the typed text; nothing was stored.
        if (self)
            ui.notices.show(u"Error: "_s + errorText(e), NoticeColour::Failure);
        co_return;
    }
    if (self)
        Q_EMIT enabledChanged(true);
    if (dialog && dialog->isOpen())
        dialog->accept();
    ui.notices.show(u"¡Desbloqueo biométrico activado!"_s, NoticeColour::Success);
}
