/*
 * Takes a new master password and turns it into a vault. The two fields must match, a weak
 * password needs a second yes, and then a key is derived from the password and a fresh salt. What
 * is stored is the salt, a verification hash and the device identifier; the key itself goes only
 * to the home page. The work is one coroutine that waits twice, for the dialog and for the
 * derivation, and the page may be gone after either wait.
 */
#include "screens/setup_screen.h"

#include "context/app_context.h"
#include "crypto/crypto_service.h"
#include "crypto/secure_memory.h"
#include "device/device_info_service.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/errors.h"
#include "screens/busy_button_stack.h"
#include "screens/centred_column.h"
#include "screens/confirmation_dialog.h"
#include "screens/home_page.h"
#include "screens/strength_meter.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/theme.h"
#include "shell/ui_context.h"
#include "shell/vault_session.h"
#include "shell/widgets/text_field.h"
#include "utils/password_utils.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QVBoxLayout>

#include <QCoroFuture>

using namespace Qt::StringLiterals;

SetupScreen::SetupScreen(UiContext& ui, QWidget* parent)
    : QWidget(parent)
    , m_ui(ui)
{
    setObjectName(u"setupScreen"_s);

    auto* column = CentredColumn::underHeader(this, u"Configurar Contraseña Maestra"_s);
    column->addParagraph(u"Crea una contraseña maestra. Será la única que necesitarás recordar."_s,
                         u"setupExplanation"_s);

    m_password = new TextField(u"Contraseña Maestra"_s, column);
    m_password->setMasked(true);
    m_password->lineEdit()->setObjectName(u"masterPasswordInput"_s);
    m_meter = new StrengthMeter(column);
    m_meter->setObjectName(u"strengthMeter"_s);
    m_confirmation = new TextField(u"Confirmar Contraseña"_s, column);
    m_confirmation->setMasked(true);
    m_confirmation->lineEdit()->setObjectName(u"confirmPasswordInput"_s);
    m_save = new BusyButtonStack(u"Guardar y Continuar"_s, u"saveButton"_s, column);

    auto* content = column->content();
    content->addSpacing(Theme::kSpaceS);
    content->addWidget(m_password);
    content->addWidget(m_meter);
    content->addWidget(m_confirmation);
    content->addSpacing(Theme::kSpaceS);
    content->addWidget(m_save);

    // Enter in either field starts nothing: only the button creates the vault.
    connect(m_save->button(), &QPushButton::clicked, this, [this] { createMasterPassword(); });
    connect(m_password->lineEdit(), &QLineEdit::textChanged, this, &SetupScreen::showPasswordStrength);
    // Run once by hand, as no textChanged has come yet: the empty field hides the meter.
    showPasswordStrength();
}

void SetupScreen::showPasswordStrength()
{
    m_meter->showPasswordOf(m_password->lineEdit()->text());
}

// Not a coroutine itself: it hands on the meter's task, which holds its own copy of the text.
QCoro::Task<bool> SetupScreen::confirmWeakPassword()
{
    return StrengthMeter::confirmIfWeak(m_ui.navigator, m_password->lineEdit()->text());
}

QCoro::Task<> SetupScreen::createMasterPassword()
{
    // Two empty fields are equal, so the comparison alone would let an empty password through.
    if (m_password->lineEdit()->text().isEmpty() ||
        m_password->lineEdit()->text() != m_confirmation->lineEdit()->text()) {
        m_ui.notices.show(u"Las contraseñas no coinciden o están vacías."_s);
        co_return;
    }

    // The page can be deleted while the dialog is open, so the pointer is tested before any member
    // is touched.
    QPointer<SetupScreen> self(this);
    const bool accepted = co_await confirmWeakPassword();
    if (!self || !accepted)
        co_return;

    // Copied only after the dialog, and wiped by the guard on each way out, also when an exception
    // or the loss of the page ends the coroutine.
    QString password = secretCopy(m_password->lineEdit()->text());
    const auto wipe = qScopeGuard([&password] { wipeText(password); });
    m_save->setBusy(true);
    UiContext& ui = m_ui; // outlives the page; the work below finishes even if the page goes
    // Declared outside the try block because its validity carries the result: valid means the
    // vault was stored, invalid means a failure was caught.
    VaultKey key;
    try {
        const CryptoService crypto(&ui.app.random());
        const QByteArray salt = crypto.generateSalt();
        // The salt is stored further down because the same password gives this key again only with
        // the same salt.
        key = co_await crypto.deriveKeyFromPassword(password, salt);
        const QByteArray verificationHash = CryptoService::hashKeyForVerification(key);
        const QString deviceId = DeviceInfoService(ui.app.deviceInfo(), ui.app.clock()).getDeviceIdentifier();

        PreferencesStore& preferences = ui.app.preferences();
        preferences.setString(QString::fromLatin1(Prefs::kMasterSalt), QString::fromLatin1(salt.toBase64()));
        preferences.setString(QString::fromLatin1(Prefs::kMasterHash),
                              QString::fromLatin1(verificationHash.toBase64()));
        preferences.setBool(QString::fromLatin1(Prefs::kIsSetupComplete), true);
        preferences.setString(QString::fromLatin1(Prefs::kDeviceId), deviceId);
    } catch (const std::exception& e) {
        if (self)
            ui.notices.show(u"Error al crear la bóveda: "_s + errorText(e), NoticeColour::Failure);
        // The exception may have come after the derivation, for example from a preference write;
        // without the reset the vault would still open below.
        key.reset();
    }

    // With the page gone the vault stays stored, but no session is opened and no page is shown.
    if (!self)
        co_return;
    m_save->setBusy(false);
    // After a failure the page stays, its button usable again, so the user can retry.
    if (key.isValid()) {
        // The session opens first, so the home page is built with it already open.
        ui.session.open();
        ui.navigator.replace(new MyHomePage(ui, MyHomePage::kTitle, key));
    }
}
