/*
 * Moves the vault to a new master password from a single form. changePassword() validates the
 * fields, has a weak password confirmed, checks the current one, waits for synchronisation to stop
 * and then awaits KeyChangeService. The change reports through the m_progress object, which a
 * timer reads every 100 ms to fill the label. The page can be destroyed during an await, so the
 * later steps rely on local copies and test self before touching members.
 */
#include "screens/change_master_password_screen.h"

#include "context/app_context.h"
#include "crypto/master_password_check.h"
#include "crypto/secure_memory.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/errors.h"
#include "screens/busy_button_stack.h"
#include "screens/centred_column.h"
#include "screens/cloud_key_prompt.h"
#include "screens/confirmation_dialog.h"
#include "screens/strength_meter.h"
#include "screens/vault_sync.h"
#include "shell/auto_lock_service.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/theme.h"
#include "shell/ui_context.h"
#include "shell/vault_session.h"
#include "shell/widgets/page_header.h"
#include "shell/widgets/text_field.h"
#include "sync/cloud_connection_service.h"
#include "sync/key_change_service.h"
#include "sync/sync_controller.h"
#include "utils/password_utils.h"

#include <QCoroTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The cloud credentials of this vault, when it is connected.
std::optional<CloudCredentials> cloudOf(AppContext& app, const VaultKey& key)
{
    std::optional<QString> token = CloudConnectionService::loadStoredToken(app, key);
    const std::optional<QString> deviceId = app.preferences().getString(QString::fromLatin1(Prefs::kDeviceId));
    // Both values must be present and not empty. A token without a device id, or the reverse,
    // counts as not connected.
    if (!token || token->isEmpty() || !deviceId || deviceId->isEmpty())
        return std::nullopt;
    CloudCredentials cloud{*token, *deviceId};
    wipeText(*token);
    return cloud;
}

} // namespace

ChangeMasterPasswordScreen::ChangeMasterPasswordScreen(UiContext& ui, VaultKey key, QWidget* parent)
    : QWidget(parent)
    , m_ui(ui)
    , m_key(std::move(key))
    , m_progressTimer(new QTimer(this))
{
    setObjectName(u"changeMasterPasswordScreen"_s);

    auto* column = CentredColumn::underHeader(this, kTitle);
    if (auto* header = findChild<PageHeader*>()) {
        connect(header->addBackButton(), &QToolButton::clicked, this, [this] {
            // Leaving is refused while a change runs. The page test keeps a click from popping
            // some other page that is now on top.
            if (m_ui.navigator.currentPage() == this && !m_change->isBusy())
                m_ui.navigator.pop();
        });
    }
    // Read here only to choose the warning text; changePassword() reads the credentials again when
    // the change starts.
    const bool connected = cloudOf(ui.app, m_key).has_value();
    column->addParagraph(connected ? u"Toda la bóveda se volverá a cifrar con la nueva contraseña. Tus otros "
                                     "dispositivos te pedirán la nueva contraseña en su próxima sincronización."_s
                                   : u"Toda la bóveda se volverá a cifrar con la nueva contraseña."_s,
                         u"changePasswordWarning"_s);

    m_current = new TextField(u"Contraseña maestra actual"_s, column);
    m_current->setMasked(true);
    m_current->lineEdit()->setObjectName(u"currentPasswordInput"_s);
    m_password = new TextField(u"Nueva contraseña maestra"_s, column);
    m_password->setMasked(true);
    m_password->lineEdit()->setObjectName(u"newPasswordInput"_s);
    m_meter = new StrengthMeter(column);
    m_meter->setObjectName(u"strengthMeter"_s);
    m_confirmation = new TextField(u"Confirmar nueva contraseña"_s, column);
    m_confirmation->setMasked(true);
    m_confirmation->lineEdit()->setObjectName(u"confirmPasswordInput"_s);
    m_progressLabel = new QLabel(column);
    m_progressLabel->setObjectName(u"changeProgress"_s);
    m_progressLabel->setAlignment(Qt::AlignCenter);
    m_progressLabel->setWordWrap(true);
    Theme::setRole(m_progressLabel, Theme::TextRole::Body);
    m_progressLabel->hide();
    m_change = new BusyButtonStack(u"Cambiar contraseña"_s, u"changePasswordButton"_s, column);

    auto* content = column->content();
    content->addWidget(m_current);
    content->addWidget(m_password);
    content->addWidget(m_meter);
    content->addWidget(m_confirmation);
    content->addWidget(m_progressLabel);
    content->addWidget(m_change);

    connect(m_change->button(), &QPushButton::clicked, this, [this] { changePassword(); });
    connect(m_password->lineEdit(), &QLineEdit::textChanged, this, &ChangeMasterPasswordScreen::showPasswordStrength);
    m_progressTimer->setInterval(100);
    connect(m_progressTimer, &QTimer::timeout, this, &ChangeMasterPasswordScreen::showProgress);
    // Gives the meter its state for the empty field, before a first edit triggers the signal.
    showPasswordStrength();
    Navigator::setFirstFocus(this, m_current->lineEdit());
}

void ChangeMasterPasswordScreen::showPasswordStrength()
{
    m_meter->showPasswordOf(m_password->lineEdit()->text());
}

QCoro::Task<bool> ChangeMasterPasswordScreen::confirmWeakPassword()
{
    return StrengthMeter::confirmIfWeak(m_ui.navigator, m_password->lineEdit()->text());
}

void ChangeMasterPasswordScreen::setBusy(bool busy)
{
    m_change->setBusy(busy);
    for (TextField* field : {m_current, m_password, m_confirmation})
        field->setEnabled(!busy);
    m_progressLabel->setVisible(busy);
    if (busy) {
        // Called directly so that the label has the right text at once rather than at the timer's
        // first tick, 100 ms later.
        showProgress();
        m_progressTimer->start();
    } else {
        m_progressTimer->stop();
    }
}

void ChangeMasterPasswordScreen::showProgress()
{
    // The progress object is created only after the password check has passed and synchronisation
    // has stopped, so this text covers both waits.
    if (!m_progress) {
        m_progressLabel->setText(u"Comprobando la contraseña actual…"_s);
        return;
    }
    const qint64 done = m_progress->done;
    const qint64 total = m_progress->total;
    // With 12 done of 340 this gives "12 de 340". The synchronising phase shows its text without
    // the count.
    const QString count = u"%1 de %2"_s.arg(done).arg(total);
    switch (m_progress->phase.load()) {
    case KeyChangeProgress::Synchronising:
        m_progressLabel->setText(u"Sincronizando con la nube…"_s);
        break;
    case KeyChangeProgress::Uploading:
        m_progressLabel->setText(u"Enviando la bóveda a la nube: "_s + count);
        break;
    case KeyChangeProgress::Reencrypting:
        m_progressLabel->setText(u"Volviendo a cifrar la bóveda: "_s + count);
        break;
    // A phase without a text of its own leaves the label as it was.
    default:
        break;
    }
}

QCoro::Task<> ChangeMasterPasswordScreen::changePassword()
{
    if (m_change->isBusy())
        co_return;
    if (m_current->lineEdit()->text().isEmpty()) {
        m_ui.notices.show(u"Introduce tu contraseña maestra actual."_s);
        co_return;
    }
    // An empty new password is refused even when the confirmation is empty too and the two
    // therefore match.
    if (m_password->lineEdit()->text().isEmpty() ||
        m_password->lineEdit()->text() != m_confirmation->lineEdit()->text()) {
        m_ui.notices.show(u"Las contraseñas no coinciden o están vacías."_s);
        co_return;
    }
    QPointer<ChangeMasterPasswordScreen> self(this);
    const bool accepted = co_await confirmWeakPassword();
    if (!self || !accepted)
        co_return;

    // Copied out of the fields because the fields go with the page, while the new password is
    // still needed after the change, for the biometric login.
    QString current = secretCopy(m_current->lineEdit()->text());
    QString password = secretCopy(m_password->lineEdit()->text());
    // Declared after both strings, so it runs before they are destroyed, on early returns and
    // exceptions as well as at the normal end.
    const auto wipe = qScopeGuard([&current, &password] {
        wipeText(current);
        wipeText(password);
    });
    UiContext& ui = m_ui; // outlives the page
    // A copy, since m_key goes with the page and the error path below may still need the old key.
    const VaultKey oldKey = m_key;
    // Must come before setBusy(), which refreshes the label at once: a retry after a failure would
    // otherwise show the previous attempt's counts.
    m_progress.reset();
    setBusy(true);
    // A lock meanwhile would let the old password in while the vault moves to the new one.
    ui.autoLock.hold();
    // Pairs the hold with one release on whichever way the coroutine ends, including the returns
    // taken when the page is gone.
    const auto release = qScopeGuard([&ui] { ui.autoLock.release(); });
    try {
        const MasterPasswordCheck check = co_await checkMasterPassword(ui.app.preferences(), current);
        // Synchronisation has not been stopped yet, so there is nothing to start again here.
        if (!self)
            co_return;
        if (!check.isCorrect()) {
            ui.notices.show(u"Contraseña maestra incorrecta."_s);
            setBusy(false);
            co_return;
        }
        // This vault's synchronisation stops for the change (it makes its own) and starts again with
        // the page that follows.
        SyncController& sync = vaultSync(ui);
        sync.stop();
        // Follows the session instead of the page: the vault has to be reopened with the new key
        // even if this page has gone, but not once the session itself has ended.
        const QPointer<QObject> session(ui.session.scope());
        // The stop request does not mean that a run has finished, so this looks again every 20 ms.
        // Going on early would let the old run overlap with the change.
        while (sync.isRunning()) {
            co_await QCoro::sleepFor(20ms);
            if (!self)
                co_return;
        }
        // A new object for each attempt. From here on showProgress() reports phases and counts
        // instead of the password check.
        m_progress = std::make_shared<KeyChangeProgress>();
        // The service gets its own copy of the new password; the local one stays in use for the
        // biometric step below.
        QCoro::Task<VaultKey> changing = KeyChangeService::changeMasterPassword(ui.app, oldKey, secretCopy(password),
                                                                                cloudOf(ui.app, oldKey), m_progress);
        const VaultKey newKey = co_await changing;
        if (session)
            reopenVaultWithKey(ui, newKey);
        // Reopening the vault may have replaced this page, so from here on only the context and
        // the local copies are used.
        ui.notices.show(u"Contraseña maestra cambiada."_s, NoticeColour::Success);
        QCoro::Task<> carrying = carryBiometricsOver(ui, secretCopy(password));
        co_await carrying;
    } catch (const std::exception& e) {
        if (KeyChangeService::isKeyGenerationChange(e)) {
            // Another device changed it first: its password is the one to take.
            ui.notices.show(u"Otro dispositivo cambió antes la contraseña maestra."_s, NoticeColour::Warning);
            ui.session.open();
            // The pop depends on the page still existing; without the test it could remove a
            // different one. The session is opened in both cases, because synchronisation was
            // stopped above.
            if (self)
                ui.navigator.pop();
            promptForCloudKey(ui, oldKey);
            co_return;
        }
        ui.notices.show(u"Error al cambiar la contraseña maestra: "_s + errorText(e), NoticeColour::Failure);
        // The stopped synchronisation starts again with a session of its own.
        ui.session.open();
        // The fields keep their text, so the user can correct it and try again.
        if (self)
            setBusy(false);
    }
}
