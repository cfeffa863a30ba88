/*
 * Builds the settings list and keeps its tiles in step with the stored settings. The constructor
 * lays out the tiles and connects them, then defers the loads to the event loop; each load or
 * finished flow updates a member and calls the matching refresh method, which derives the tile
 * from the members alone. Pages are pushed on the navigator, while dialogs and slow work run as
 * coroutines or in flow objects that report back by signal. Coroutines hold a QPointer to the
 * screen and check it after waiting, because the page may be gone by then.
 */
#include "screens/settings_screen.h"

#include "context/app_context.h"
#include "device/data_wipe_service.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/errors.h"
#include "screens/api_token_flow.h"
#include "screens/auto_lock_dialog.h"
#include "screens/biometric_switch_flow.h"
#include "screens/change_master_password_screen.h"
#include "screens/confirmation_dialog.h"
#include "screens/export_flow.h"
#include "screens/import_screen.h"
#include "screens/manage_categories_screen.h"
#include "screens/settings_tile.h"
#include "screens/welcome_screen.h"
#include "shell/auto_lock_service.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/theme.h"
#include "shell/ui_context.h"
#include "shell/vault_session.h"
#include "shell/widgets/busy_indicator.h"
#include "shell/widgets/page_header.h"
#include "shell/widgets/switch_toggle.h"
#include "sync/cloud_connection_service.h"

#include <QFrame>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// The indent applies to both sides, and the caller's layout takes ownership of the parentless
// frame.
QFrame* divider(int thickness, int indent)
{
    auto* line = new QFrame;
    line->setFixedHeight(thickness);
    line->setStyleSheet(
        u"background: %1; margin-left: %2px; margin-right: %2px;"_s.arg(Theme::scheme().outlineVariant.name())
            .arg(indent));
    return line;
}

} // namespace

SettingsScreen::SettingsScreen(UiContext& ui, VaultKey key, QWidget* parent)
    : QWidget(parent)
    , m_ui(ui)
    , m_key(std::move(key))
    , m_biometric(ui.app.authenticator(), ui.app.secureStore(), ui.app.preferences())
    , m_exportFlow(new ExportFlow(ui, m_key, this))
    , m_tokenFlow(new ApiTokenFlow(ui, m_key, this))
    , m_biometricFlow(new BiometricSwitchFlow(ui, this))
{
    setObjectName(u"settingsScreen"_s);

    auto* header = new PageHeader(kTitle, this);
    connect(header->addBackButton(), &QToolButton::clicked, this, [this] {
        // A second click arriving after the page has been popped would otherwise pop the page
        // beneath it.
        if (m_ui.navigator.currentPage() != this)
            return;
        m_ui.navigator.pop();
        // Emitted on this object after pop(), so pop() must not destroy the page synchronously.
        Q_EMIT closed();
    });

    auto* lockTile =
        new SettingsTile(Theme::Icon::Lock, u"Bloquear aplicación"_s, u"Vuelve a la pantalla de desbloqueo"_s);
    lockTile->setObjectName(u"lockTile"_s);
    auto* passwordTile =
        new SettingsTile(Theme::Icon::Key, u"Cambiar contraseña maestra"_s, u"Vuelve a cifrar toda la bóveda"_s);
    passwordTile->setObjectName(u"changeMasterPasswordTile"_s);
    auto* categoriesTile =
        new SettingsTile(Theme::Icon::RuleFolder, u"Gestionar Categorías"_s, u"Renombra y elimina tus categorías"_s);
    categoriesTile->setObjectName(u"manageCategoriesTile"_s);
    m_tokenTile = new SettingsTile(Theme::Icon::Api, u"Token de Sincronización (API)"_s, QString());
    m_tokenTile->setObjectName(u"apiTokenTile"_s);
    auto* importTile = new SettingsTile(Theme::Icon::UploadFile, u"Importar desde CSV"_s,
                                        u"Añade contraseñas desde un archivo .csv"_s);
    importTile->setObjectName(u"importTile"_s);
    m_exportTile = new SettingsTile(Theme::Icon::Download, u"Exportar Bóveda a CSV"_s,
                                    u"Crea una copia de seguridad sin cifrar"_s);
    m_exportTile->setObjectName(u"exportTile"_s);
    m_exportIndicator = new BusyIndicator(24);
    m_exportIndicator->setObjectName(u"exportBusyIndicator"_s);
    m_exportIndicator->hide();
    m_exportTile->addTrailingWidget(m_exportIndicator);
    m_autoLockTile = new SettingsTile(Theme::Icon::Timer, u"Auto-bloqueo por inactividad"_s, QString());
    m_autoLockTile->setObjectName(u"autoLockTile"_s);
    m_biometricTile = new SettingsTile(Theme::Icon::Fingerprint, u"Desbloqueo biométrico"_s,
                                       u"Usa tu huella o rostro para desbloquear"_s);
    m_biometricTile->setObjectName(u"biometricTile"_s);
    m_biometricSwitch = new SwitchToggle;
    m_biometricSwitch->setObjectName(u"biometricSwitch"_s);
    m_biometricSwitch->setAccessibleName(u"Desbloqueo biométrico"_s);
    m_biometricTile->addTrailingWidget(m_biometricSwitch);
    auto* closeVaultTile = new SettingsTile(Theme::Icon::Logout, u"Cerrar Bóveda y Resetear"_s,
                                            u"Borra todos los datos locales y vuelve al inicio"_s);
    closeVaultTile->setObjectName(u"closeVaultTile"_s);
    closeVaultTile->setDestructive();

    auto* list = new QWidget;
    list->setObjectName(u"settingsList"_s);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, Theme::kSpaceS, 0, Theme::kSpaceS);
    listLayout->setSpacing(0);
    // The order here is the order on screen. The tile for closing the vault is left out because it
    // follows below a thicker, indented divider.
    const QList<SettingsTile*> tiles{lockTile,   passwordTile, categoriesTile, m_tokenTile,
                                     importTile, m_exportTile, m_autoLockTile, m_biometricTile};
    for (SettingsTile* tile : tiles) {
        listLayout->addWidget(tile);
        QFrame* line = divider(1, 0);
        listLayout->addWidget(line);
        // Kept so that refreshBiometricTile can hide the line together with its tile; otherwise
        // two dividers would meet where the tile is missing.
        if (tile == m_biometricTile)
            m_biometricDivider = line;
    }
    listLayout->addWidget(divider(2, Theme::kSpaceL));
    listLayout->addWidget(closeVaultTile);
    listLayout->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // Keeps the list as wide as the viewport, which is needed because the horizontal scroll bar is
    // switched off.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus); // the tiles take the keyboard; the list scrolls to them
    scroll->setWidget(list);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header);
    layout->addWidget(scroll, 1);

    connect(lockTile, &QAbstractButton::clicked, this, &SettingsScreen::lockApp);
    connect(passwordTile, &QAbstractButton::clicked, this,
            [this] { m_ui.navigator.push(new ChangeMasterPasswordScreen(m_ui, m_key)); });
    connect(categoriesTile, &QAbstractButton::clicked, this, &SettingsScreen::openManageCategories);
    connect(m_tokenTile, &QAbstractButton::clicked, this,
            [this] { m_tokenFlow->run(m_tokenText.value_or(QString())); });
    connect(importTile, &QAbstractButton::clicked, this, &SettingsScreen::openImport);
    connect(m_exportTile, &QAbstractButton::clicked, this, [this] { m_exportFlow->run(); });
    connect(m_autoLockTile, &QAbstractButton::clicked, this, [this] { showAutoLockDialog(); });
    // The tile and the switch inside it share one slot, so a click on either asks for the same
    // change.
    connect(m_biometricTile, &QAbstractButton::clicked, this, &SettingsScreen::onBiometricSwitchClicked);
    connect(m_biometricSwitch, &QAbstractButton::clicked, this, &SettingsScreen::onBiometricSwitchClicked);
    connect(closeVaultTile, &QAbstractButton::clicked, this, [this] { showCloseVaultConfirmationDialog(); });
    connect(m_exportFlow, &ExportFlow::exportingChanged, this, &SettingsScreen::setExporting);
    // The saved token replaces the cached one, so the next run of the flow starts from it without
    // reading the store again.
    connect(m_tokenFlow, &ApiTokenFlow::tokenSaved, this, [this](const QString& token) {
        m_tokenText = token;
        refreshTokenTile();
    });
    connect(m_biometricFlow, &BiometricSwitchFlow::enabledChanged, this, [this](bool enabled) {
        m_isBiometricEnabled = enabled;
        refreshBiometricTile();
    });

    // These run on the members' initial values, before a load has finished; the biometric tile's
    // visibility is settled here as well.
    refreshTokenTile();
    refreshAutoLockTile();
    refreshBiometricTile();

    // The first frame shows the screen as created ("Cargando..."); the loads fill it in.
    QTimer::singleShot(0, this, [this] {
        loadAndDecryptToken();
        // A coroutine: when it has to wait it returns here, so the auto-lock setting loads without
        // waiting for the biometric answer.
        checkBiometrics();
        loadAutoLockSetting();
    });
}

void SettingsScreen::loadAndDecryptToken()
{
    m_tokenText = CloudConnectionService::loadStoredToken(m_ui.app, m_key);
    // Must be cleared before the refresh, since refreshTokenTile lets the loading state win over
    // any token.
    m_isTokenLoading = false;
    refreshTokenTile();
}

// Gathers both answers in locals and copies them to the members together at the end, so the tile
// is never refreshed from half an answer.
QCoro::Task<> SettingsScreen::checkBiometrics()
{
    QPointer<SettingsScreen> self(this);
    bool supported = false;
    bool enabled = false;
    try {
        supported = co_await m_biometric.isSupported();
        // m_biometric belongs to the screen, so the second question may only be asked if the
        // screen survived the first wait.
        if (!self)
            co_return;
        enabled = co_await m_biometric.isBiometricEnabled();
    } catch (const std::exception&) {
        // Only the preferences could fail here, and they are read from memory; the switch stays away.
        supported = false;
    }
    if (!self)
        co_return;
    m_isBiometricSupported = supported;
    m_isBiometricEnabled = enabled;
    refreshBiometricTile();
}

void SettingsScreen::loadAutoLockSetting()
{
    // A preference that was never stored gives the default. A stored 0 is kept and shows as
    // "Nunca", a stored 5 as "Después de 5 minuto(s)", and a stored -5 becomes the default.
    const int minutes = m_ui.app.preferences()
                            .getInt(QString::fromLatin1(Prefs::kAutoLockMinutes))
                            .value_or(Prefs::kDefaultAutoLockMinutes);
    // The lock treats a negative value (a damaged store) as the default; say what it does.
    m_autoLockMinutes = minutes < 0 ? Prefs::kDefaultAutoLockMinutes : minutes;
    refreshAutoLockTile();
}

void SettingsScreen::refreshTokenTile()
{
    // The order of the tests matters: loading comes first, and a token that is present but empty
    // counts as not configured.
    if (m_isTokenLoading)
        m_tokenTile->setSubtitle(u"Cargando..."_s);
    else if (m_tokenText && !m_tokenText->isEmpty())
        m_tokenTile->setSubtitle(u"Token guardado"_s);
    else
        m_tokenTile->setSubtitle(u"No se ha configurado un token"_s);
}

void SettingsScreen::refreshAutoLockTile()
{
    m_autoLockTile->setSubtitle(
        m_autoLockMinutes > 0 ? u"Después de "_s + QString::number(m_autoLockMinutes) + u" minuto(s)"_s : u"Nunca"_s);
}

void SettingsScreen::refreshBiometricTile()
{
    // Tile and divider follow support, while the switch follows the stored state. The switch is
    // set even when hidden, so it is already right if the tile appears.
    m_biometricTile->setVisible(m_isBiometricSupported);
    m_biometricDivider->setVisible(m_isBiometricSupported);
    m_biometricSwitch->setChecked(m_isBiometricEnabled);
}

void SettingsScreen::setExporting(bool exporting)
{
    // The indicator marks a running export, and the disabled tile keeps a second click from
    // starting another.
    m_exportIndicator->setVisible(exporting);
    m_exportTile->setEnabled(!exporting);
}

// Every page goes and the login screen stands alone, exactly as when the idle lock expires; the
// vault key goes with the pages.
void SettingsScreen::lockApp()
{
    m_ui.autoLock.lockNow();
}

void SettingsScreen::openManageCategories()
{
    m_ui.navigator.push(new ManageCategoriesScreen(m_ui, m_key));
}

void SettingsScreen::openImport()
{
    m_ui.navigator.push(new ImportScreen(m_ui, m_key));
}

// Waits for the dialog, stores the choice, and only then updates the tile and the timer, so a
// failed write changes neither.
QCoro::Task<> SettingsScreen::showAutoLockDialog()
{
    QPointer<SettingsScreen> self(this);
    UiContext& ui = m_ui;
    const QVariant choice = co_await ui.navigator.showDialog(new AutoLockDialog);
    // An invalid QVariant means the dialog closed without a choice. Test validity and not the
    // number, because 0 is a value the setting can hold.
    if (!self || !choice.isValid())
        co_return;
    const int minutes = choice.toInt();
    try {
        ui.app.preferences().setInt(QString::fromLatin1(Prefs::kAutoLockMinutes), minutes);
    } catch (const std::exception&) {
        co_return; // not stored: the tile and the timer stay as they were
    }
    m_autoLockMinutes = minutes;
    refreshAutoLockTile();
    // Comes after setInt, so the new value is already in the preferences when the timer is reset.
    ui.autoLock.resetTimer();
}

// Asks first, then closes the session, wipes the local data and replaces the pages with the
// welcome screen. Once the wipe has begun it runs on even if this screen goes; what follows uses
// the local ui and navigator, not members.
QCoro::Task<> SettingsScreen::showCloseVaultConfirmationDialog()
{
    QPointer<SettingsScreen> self(this);
    UiContext& ui = m_ui;
    auto* dialog = new ConfirmationDialog(
        u"¿Cerrar Bóveda?"_s,
        u"Esta acción borrará permanentemente todos los datos de esta bóveda de tu dispositivo (contraseñas y "
        u"configuración).\n\nTus datos en la nube no se verán afectados.\n\n¿Estás seguro de que quieres "
        u"continuar?"_s,
        u"Cerrar y Borrar Datos"_s);
    dialog->setObjectName(u"closeVaultDialog"_s);
    const QVariant answer = co_await ui.navigator.showDialog(dialog);
    // A dialog dismissed without an answer gives an invalid QVariant, whose toBool() is false, so
    // it counts as a refusal.
    if (!self || !answer.toBool())
        co_return;

    // Tracked separately from the screen, because the navigator too may be destroyed while the
    // wipe is pending.
    QPointer<Navigator> navigator(&ui.navigator);
    // No synchronisation may write into the vault that goes.
    ui.session.close();
    try {
        DataWipeService wipe(ui.app);
        co_await wipe.wipeAllData();
    } catch (const std::exception& e) {
        // The notice is shown only if the screen is still there; either way the coroutine ends
        // before the pages are replaced.
        if (self)
            ui.notices.show(u"Error al cerrar la bóveda: "_s + errorText(e), NoticeColour::Failure);
        co_return;
    }
    // Does not test self: the data is gone, so the welcome screen has to appear even if this page
    // has already been removed.
    if (navigator && navigator->isAttached())
        navigator->removeAllAndShow(new WelcomeScreen(ui));
}

// The switch shows the stored state and does not move by itself: a click asks for the other
// position, and only a completed flow moves it.
void SettingsScreen::onBiometricSwitchClicked()
{
    // Taken from the member and not from the switch, which a click may already have flipped.
    const bool wanted = !m_isBiometricEnabled;
    // Puts a clicked switch back. With biometrics off, a click turns the switch on, this line
    // turns it off again and the flow runs with true; enabledChanged later moves it for good.
    // After a click on the tile the line changes nothing.
    m_biometricSwitch->setChecked(m_isBiometricEnabled);
    m_biometricFlow->run(wanted);
}
