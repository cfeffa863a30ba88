#include "screens/login_screen.h"

#include "context/app_context.h"
#include "crypto/master_password_check.h"
#include "crypto/secure_memory.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/errors.h"
#include "screens/busy_button_stack.h"
#include "screens/centred_column.h"
#include "screens/home_page.h"
#include "shell/auto_lock_service.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/theme.h"
#include "shell/ui_context.h"
#include "shell/vault_session.h"
#include "shell/widgets/text_field.h"
#include "sync/key_change_service.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <optional>
#include <utility>

using namespace Qt::StringLiterals;

LoginScreen::LoginScreen(UiContext& ui, QWidget* parent)
    : QWidget(parent)
    , m_ui(ui)
    , m_biometric(ui.app.authenticator(), ui.app.secureStore(), ui.app.preferences())
{
    setObjectName(u"loginScreen"_s);

    auto* column = CentredColumn::underHeader(this, u"Desbloquear"_s);
    column->addParagraph(u"Introduce tu contraseña maestra para continuar."_s, u"loginPrompt"_s);

    auto* field = new TextField(u"Contraseña Maestra"_s, column);
    field->setMasked(true);
    m_password = field->lineEdit();
    m_password->setObjectName(u"masterPasswordInput"_s);
    QToolButton* biometric =
        field->addTrailingButton(Theme::Icon::Fingerprint, u"Desbloquear con biometría"_s, u"biometricButton"_s);
    m_unlock = new BusyButtonStack(u"Desbloquear"_s, u"unlockButton"_s, column);

    auto* content = column->content();
    content->addSpacing(Theme::kSpaceS);
    content->addWidget(field);
    content->addSpacing(Theme::kSpaceS);
    content->addWidget(m_unlock);

    // Enter and the fingerprint button stay live while an unlock runs; only the button is
    // replaced by the busy indicator.
    connect(m_unlock->button(), &QPushButton::clicked, this, [this] { login(); });
    connect(m_password, &QLineEdit::returnPressed, this, [this] { login(); });
    connect(biometric, &QToolButton::clicked, this, [this] { tryBiometricLogin(); });

    // Nobody is working in the vault while it is locked, so the idle lock waits until the next
    // unlock. The biometric attempt starts once the page is in place.
    m_ui.autoLock.stopTimer();
    QTimer::singleShot(0, this, [this] { tryBiometricLogin(); });
    Navigator::setFirstFocus(this, m_password);
}

QCoro::Task<> LoginScreen::tryBiometricLogin()
{
    QPointer<LoginScreen> self(this);
    try {
        const bool enabled = co_await m_biometric.isBiometricEnabled();
        if (!enabled || !self)
            co_return;
        const bool passed = co_await m_biometric.authenticate(BiometricService::kLoginReason);
        if (!passed || !self)
            co_return;
        const std::optional<QString> stored = co_await m_biometric.getStoredMasterPassword();
        if (!self || !stored || stored->isEmpty())
            co_return;
        m_password->setText(*stored);
    } catch (const std::exception&) {
        // The biometric way in is optional: whatever fails here, the user types the password.
        co_return;
    }
    co_await login();
}

QCoro::Task<> LoginScreen::login()
{
    if (m_password->text().isEmpty())
        co_return;
    // A copy of its own that nothing else holds, wiped however this step ends.
    QString password = secretCopy(m_password->text());
    const auto wipe = qScopeGuard([&password] { wipeText(password); });

    m_unlock->setBusy(true);
    QPointer<LoginScreen> self(this);
    UiContext& ui = m_ui;
    try {
        // A change of the master password cut short by the program's end left the preferences
        // behind the vault file: they are brought level before the check. The derivation does not
        // wait for that read: it starts at once with the salt the preferences hold, and runs again
        // in the rare case the read changed them. The vault's rows are read meanwhile too, after
        // the key record, for the home page to decrypt once the key is known.
        PreferencesStore& preferences = ui.app.preferences();
        const auto keyPreferences = [&preferences] {
            return std::pair(preferences.getString(QString::fromLatin1(Prefs::kMasterSalt)),
                             preferences.getString(QString::fromLatin1(Prefs::kMasterHash)));
        };
        const auto before = keyPreferences();
        QCoro::Task<MasterPasswordCheck> early = checkMasterPassword(preferences, password);
        auto reconciling = KeyChangeService::reconcileKeyRecord(ui.app);
        MyHomePage::SealedVault sealed = MyHomePage::readAhead(ui.app.database());
        co_await std::move(reconciling);
        const bool changed = self && keyPreferences() != before;
        std::optional<MasterPasswordCheck> first;
        try {
            // Awaited even when the page went: the derivation reads the password this step wipes.
            first = co_await std::move(early);
        } catch (const AppError&) {
            if (!changed)
                throw;
        }
        if (!self)
            co_return;
        if (changed) {
            first = co_await checkMasterPassword(preferences, password);
            if (!self)
                co_return;
        }
        const MasterPasswordCheck check = std::move(*first);
        switch (check.outcome) {
        case MasterPasswordCheck::Outcome::NotConfigured:
            throw AppError(u"No se encontraron datos de configuración."_s);
        case MasterPasswordCheck::Outcome::Incorrect:
            ui.notices.show(u"Contraseña maestra incorrecta."_s);
            break;
        case MasterPasswordCheck::Outcome::Correct:
            ui.autoLock.resetTimer();
            ui.session.open();
            ui.navigator.replace(new MyHomePage(ui, MyHomePage::kTitle, check.key, std::move(sealed)));
            break;
        }
    } catch (const std::exception& e) {
        if (self)
            ui.notices.show(u"Error al iniciar sesión: "_s + errorText(e));
    }
    if (self)
        m_unlock->setBusy(false);
}
