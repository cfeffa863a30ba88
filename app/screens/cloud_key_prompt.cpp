/*
 * Takes this device over to a master password that was changed elsewhere and starts the vault
 * again under the resulting key. The dialog's confirm handler in promptForCloudKey runs the
 * adoption and leaves its result in a shared Answer, which the waiting function reads once the
 * dialog has closed. It then rebuilds the home page through reopenVaultWithKey and hands the
 * password to carryBiometricsOver. A property on the navigator keeps a second prompt from opening
 * over the first.
 */
#include "screens/cloud_key_prompt.h"

#include "context/app_context.h"
#include "crypto/secure_memory.h"
#include "device/biometric_service.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/errors.h"
#include "screens/home_page.h"
#include "screens/master_password_dialog.h"
#include "shell/auto_lock_service.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/ui_context.h"
#include "shell/vault_session.h"
#include "sync/cloud_connection_service.h"
#include "sync/key_change_service.h"

#include <QPointer>
#include <QScopeGuard>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

// Marks the window while it asks, so that the runs failing meanwhile do not ask again.
constexpr auto kPromptOpen = "vzCloudKeyPromptOpen";

struct Answer
{
    // Stays empty until an adoption succeeds; a cancelled dialog is recognised by that.
    std::optional<VaultKey> key;
    QString password;

    ~Answer() { wipeText(password); }
};

} // namespace

void reopenVaultWithKey(UiContext& ui, const VaultKey& key)
{
    ui.session.open();
    // The new page takes its own copy of the key before the old pages are removed, as arguments
    // are evaluated before the call.
    ui.navigator.removeAllAndShow(new MyHomePage(ui, MyHomePage::kTitle, key));
}

QCoro::Task<> carryBiometricsOver(UiContext& ui, QString newPassword)
{
    // The parameter lives in the coroutine frame, so the guard clears it on every way out, a throw
    // included.
    const auto wipe = qScopeGuard([&newPassword] { releaseText(newPassword); });
    BiometricService biometric(ui.app.authenticator(), ui.app.secureStore(), ui.app.preferences());
    try {
        QCoro::Task<bool> replacing = biometric.replaceStoredMasterPassword(secretCopy(newPassword));
        if (!co_await replacing)
            ui.notices.show(
                u"El desbloqueo biométrico se ha desactivado. Vuelve a activarlo con la nueva contraseña."_s,
                NoticeColour::Warning);
    } catch (const std::exception& e) {
        // The failure ends here in a notice: the master password has already changed, and that
        // stands.
        ui.notices.show(u"No se pudo actualizar el desbloqueo biométrico: "_s + errorText(e), NoticeColour::Failure);
    }
}

QCoro::Task<> promptForCloudKey(UiContext& ui, VaultKey oldKey)
{
    Navigator& navigator = ui.navigator;
    if (navigator.property(kPromptOpen).toBool())
        co_return;
    std::optional<QString> token = CloudConnectionService::loadStoredToken(ui.app, oldKey);
    const std::optional<QString> deviceId = ui.app.preferences().getString(QString::fromLatin1(Prefs::kDeviceId));
    // Adoption needs both the token and the device id. This return comes before the window is
    // marked, so there is no mark to take back.
    if (!token || token->isEmpty() || !deviceId)
        co_return;
    const CloudCredentials cloud{*token, *deviceId};
    wipeText(*token);

    navigator.setProperty(kPromptOpen, true);
    QPointer<Navigator> window(&navigator);
    const QPointer<QObject> session(ui.session.scope());
    const auto answer = std::make_shared<Answer>();
    auto* dialog = new MasterPasswordDialog(u"Nueva contraseña maestra"_s, u"Continuar"_s);
    dialog->setObjectName(u"cloudKeyDialog"_s);
    dialog->setMessage(u"La contraseña maestra se ha cambiado en otro dispositivo. Introduce la nueva para seguir "
                       "sincronizando; tus cambios pendientes se conservan."_s);
    dialog->setShowsBusy(true);
    dialog->setConfirmOnEnter(true);
    dialog->setOnConfirm([&ui, oldKey, cloud, answer,
                          target = QPointer<MasterPasswordDialog>(dialog)](QString password) -> QCoro::Task<> {
        if (password.isEmpty())
            co_return;
        // The pages holding the old key must not outlive the move by a lock and unlock meanwhile.
        ui.autoLock.hold();
        // Balances the hold on every exit: wrong password, exception or success.
        const auto release = qScopeGuard([&ui] { ui.autoLock.release(); });
        try {
            QCoro::Task<std::optional<VaultKey>> adopting =
                KeyChangeService::adoptCloudKey(ui.app, oldKey, secretCopy(password), cloud, nullptr);
            std::optional<VaultKey> key = co_await adopting;
            // No key means the password was refused. The dialog stays open for another try, since
            // only a success accepts it.
            if (!key) {
                ui.notices.show(u"Contraseña maestra incorrecta."_s);
                co_return;
            }
            // Filled before accept(), because closing the dialog lets the waiting function go on
            // and read the answer.
            answer->key = std::move(key);
            answer->password = secretCopy(password);
            if (target && target->isOpen())
                target->accept();
        } catch (const std::exception& e) {
            ui.notices.show(u"Error al adoptar la nueva contraseña maestra: "_s + errorText(e), NoticeColour::Failure);
        }
    });
    co_await navigator.showDialog(dialog);
    if (!window)
        co_return;
    // Cleared after a cancel as well, or no later synchronisation could ask again.
    navigator.setProperty(kPromptOpen, false);
    if (!answer->key)
        co_return;
    // A lock that came meanwhile stands: the next unlock takes the new password.
    if (session)
        reopenVaultWithKey(ui, *answer->key);
    ui.notices.show(u"Bóveda actualizada a la nueva contraseña maestra."_s, NoticeColour::Success);
    // Runs even if the vault was locked meanwhile, as the password has changed either way. It gets
    // a copy of its own, which it clears itself.
    QCoro::Task<> carrying = carryBiometricsOver(ui, secretCopy(answer->password));
    co_await carrying;
}
