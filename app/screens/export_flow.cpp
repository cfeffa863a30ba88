/*
 * Leads the user from the identity check to a saved CSV file of the decrypted vault.
 * ExportFlow::run goes through the steps in order: biometric check, master password if that fails,
 * warning, export, save; a refusal at one step ends the run before the next. The flow may be
 * destroyed during any wait, so run holds a guarded pointer to itself and tests it after each one
 * before touching members.
 */
#include "screens/export_flow.h"

#include "context/app_context.h"
#include "crypto/master_password_check.h"
#include "crypto/secure_memory.h"
#include "protocol/errors.h"
#include "screens/confirmation_dialog.h"
#include "screens/master_password_dialog.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/theme.h"
#include "shell/ui_context.h"

#include <QPointer>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace {

// The identity check by password: the dialog closes with true only for the master password.
// Missing or damaged vault data can never match, so it answers false as well.
QCoro::Task<> answerPasswordCheck(const PreferencesStore& preferences, QPointer<MasterPasswordDialog> dialog,
                                  QString password)
{
    bool correct = false;
    try {
        const MasterPasswordCheck check = co_await checkMasterPassword(preferences, password);
        correct = check.isCorrect();
    } catch (const std::exception&) {
        correct = false;
    }
    // The dialog may have closed during the check. A wrong password closes it too, with false, so
    // there is no second try within one run.
    if (dialog && dialog->isOpen())
        dialog->accept(correct);
}

} // namespace

ExportFlow::ExportFlow(UiContext& ui, VaultKey key, QObject* parent)
    : QObject(parent)
    , m_ui(ui)
    , m_key(std::move(key))
    , m_biometric(ui.app.authenticator(), ui.app.secureStore(), ui.app.preferences())
    , m_exportService(ui.app)
{
}

void ExportFlow::setExporting(bool exporting)
{
    // The flag is set before the signal, so a slot that calls isExporting() sees the new state.
    m_isExporting = exporting;
    Q_EMIT exportingChanged(exporting);
}

QCoro::Task<> ExportFlow::run()
{
    if (m_isExporting)
        co_return;
    QPointer<ExportFlow> self(this);
    UiContext& ui = m_ui;

    const bool verified = co_await m_biometric.authenticate(BiometricService::kExportReason);
    if (!self)
        co_return;
    // Whatever made the biometric check answer false, the master password is the way left to prove
    // identity.
    if (!verified) {
        const bool confirmed = co_await promptForMasterPassword();
        if (!self)
            co_return;
        if (!confirmed) {
            ui.notices.show(u"Contraseña maestra incorrecta."_s, NoticeColour::Failure);
            co_return;
        }
    }

    auto* warning = new ConfirmationDialog(
        u"Advertencia de Seguridad"_s,
        u"Estás a punto de crear una copia sin cifrar de toda tu bóveda.\n\nEste archivo será legible por "
        u"cualquiera. Asegúrate de guardarlo en un lugar seguro y eliminarlo cuando ya no lo necesites."_s,
        u"Entendido, exportar"_s);
    warning->setObjectName(u"exportWarningDialog"_s);
    Theme::setVariant(warning->confirmButton(), Theme::ButtonVariant::Warning);
    const QVariant answer = co_await ui.navigator.showDialog(warning);
    // An empty QVariant converts to false, so only an explicit confirmation goes on to the export.
    if (!self || !answer.toBool())
        co_return;

    // Busy starts only here, so giving up at the check or the warning never shows the screen as
    // busy.
    setExporting(true);
    try {
        QString csv = co_await m_exportService.createCsvExport(m_key);
        // Locked meanwhile: the plain copy of the vault is not offered for saving any more.
        if (!self) {
            wipeText(csv);
            co_return;
        }
        // The text is moved, not copied, so this frame keeps no second handle on the plain vault.
        // A save that answers false ends without a notice.
        const bool saved = co_await m_exportService.saveCsvFile(std::move(csv));
        if (saved && self)
            ui.notices.show(u"Bóveda exportada con éxito."_s, NoticeColour::Success);
    } catch (const std::exception& e) {
        if (self)
            ui.notices.show(u"Error durante la exportación: "_s + errorText(e), NoticeColour::Failure);
    }
    // Reached after success and after a caught failure alike, so an error does not leave the flow
    // busy and block the next run.
    if (self)
        setExporting(false);
}

QCoro::Task<bool> ExportFlow::promptForMasterPassword()
{
    auto* dialog = new MasterPasswordDialog(u"Confirmar Contraseña Maestra"_s, u"Confirmar"_s);
    dialog->setObjectName(u"exportPasswordDialog"_s);
    dialog->setConfirmOnEnter(true);
    const PreferencesStore& preferences = m_ui.app.preferences();
    // Captures the preferences and a guarded dialog pointer rather than the flow, which may go
    // while the dialog is open.
    dialog->setOnConfirm([&preferences, target = QPointer<MasterPasswordDialog>(dialog)](QString password) {
        return answerPasswordCheck(preferences, target, std::move(password));
    });
    const QVariant answer = co_await m_ui.navigator.showDialog(dialog);
    co_return answer.toBool();
}
