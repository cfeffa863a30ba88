#include "screens/settings_screen.h"

#include "crypto/master_password_check.h"
#include "crypto/secure_memory.h"
#include "device/biometric_enrolment.h"
#include "context/app_context.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "screens/api_token_dialog.h"
#include "screens/auto_lock_dialog.h"
#include "screens/confirmation_dialog.h"
#include "screens/import_screen.h"
#include "screens/manage_categories_screen.h"
#include "screens/master_password_dialog.h"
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
#include "device/data_wipe_service.h"
#include "sync/cloud_connection_service.h"
#include "utils/console.h"
#include "protocol/errors.h"

#include <QFrame>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

const QString kWrongMasterPassword = u"Contraseña maestra incorrecta."_s;

QString boolText(bool value)
{
    return value ? u"true"_s : u"false"_s;
}

QFrame* divider(int thickness, int indent)
{
    auto* line = new QFrame;
    line->setFixedHeight(thickness);
    line->setStyleSheet(
        u"background: %1; margin-left: %2px; margin-right: %2px;"_s.arg(Theme::scheme().outlineVariant.name())
            .arg(indent));
    return line;
}

// The export's identity check by password: the dialog closes with true only for the master
// password. Missing or damaged vault data can never match, so it answers false as well.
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
    if (dialog && dialog->isOpen())
        dialog->accept(correct);
}

} // namespace

SettingsScreen::SettingsScreen(UiContext& ui, VaultKey key, QWidget* parent)
    : QWidget(parent)
    , m_ui(ui)
    , m_key(std::move(key))
    , m_biometric(ui.app.authenticator(), ui.app.secureStore(), ui.app.preferences())
    , m_deviceInfo(ui.app.deviceInfo(), ui.app.clock())
    , m_exportService(ui.app)
{
    setObjectName(u"settingsScreen"_s);

    auto* header = new PageHeader(kTitle, this);
    connect(header->addBackButton(), &QToolButton::clicked, this, [this] {
        if (m_ui.navigator.currentPage() != this)
            return;
        m_ui.navigator.pop();
        Q_EMIT closed();
    });

    auto* lockTile =
        new SettingsTile(Theme::Icon::Lock, u"Bloquear aplicación"_s, u"Vuelve a la pantalla de desbloqueo"_s);
    lockTile->setObjectName(u"lockTile"_s);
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
    const QList<SettingsTile*> tiles{lockTile,     categoriesTile, m_tokenTile,    importTile,
                                     m_exportTile, m_autoLockTile, m_biometricTile};
    for (SettingsTile* tile : tiles) {
        listLayout->addWidget(tile);
        QFrame* line = divider(1, 0);
        listLayout->addWidget(line);
        if (tile == m_biometricTile)
            m_biometricDivider = line;
    }
    listLayout->addWidget(divider(2, Theme::kSpaceL));
    listLayout->addWidget(closeVaultTile);
    listLayout->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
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
    connect(categoriesTile, &QAbstractButton::clicked, this, &SettingsScreen::openManageCategories);
    connect(m_tokenTile, &QAbstractButton::clicked, this, [this] { showTokenDialog(); });
    connect(importTile, &QAbstractButton::clicked, this, &SettingsScreen::openImport);
    connect(m_exportTile, &QAbstractButton::clicked, this, [this] { startExportProcess(); });
    connect(m_autoLockTile, &QAbstractButton::clicked, this, [this] { showAutoLockDialog(); });
    connect(m_biometricTile, &QAbstractButton::clicked, this, &SettingsScreen::onBiometricSwitchClicked);
    connect(m_biometricSwitch, &QAbstractButton::clicked, this, &SettingsScreen::onBiometricSwitchClicked);
    connect(closeVaultTile, &QAbstractButton::clicked, this, [this] { showCloseVaultConfirmationDialog(); });

    refreshTokenTile();
    refreshAutoLockTile();
    refreshBiometricTile();

    // The first frame shows the screen as created ("Cargando..."); the loads fill it in.
    QTimer::singleShot(0, this, [this] {
        loadAndDecryptToken();
        checkBiometrics();
        loadAutoLockSetting();
    });
}

void SettingsScreen::loadAndDecryptToken()
{
    m_tokenText = CloudConnectionService::loadStoredToken(m_ui.app, m_key);
    m_isTokenLoading = false;
    refreshTokenTile();
}

QCoro::Task<> SettingsScreen::checkBiometrics()
{
    QPointer<SettingsScreen> self(this);
    bool supported = false;
    bool enabled = false;
    try {
        supported = co_await m_biometric.isSupported();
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
    const int minutes = m_ui.app.preferences()
                            .getInt(QString::fromLatin1(Prefs::kAutoLockMinutes))
                            .value_or(Prefs::kDefaultAutoLockMinutes);
    // The lock treats a negative value (a damaged store) as the default; say what it does.
    m_autoLockMinutes = minutes < 0 ? Prefs::kDefaultAutoLockMinutes : minutes;
    refreshAutoLockTile();
}

void SettingsScreen::refreshTokenTile()
{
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
    m_biometricTile->setVisible(m_isBiometricSupported);
    m_biometricDivider->setVisible(m_isBiometricSupported);
    m_biometricSwitch->setChecked(m_isBiometricEnabled);
}

void SettingsScreen::setExporting(bool exporting)
{
    m_isExporting = exporting;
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

QCoro::Task<> SettingsScreen::showTokenDialog()
{
    auto* dialog = new ApiTokenDialog(
        m_tokenText.value_or(QString()), [this](const QString& token) { connectAndSaveToken(token); }, m_isConnecting);
    m_tokenDialog = dialog;
    co_await m_ui.navigator.showDialog(dialog);
}

QCoro::Task<> SettingsScreen::connectAndSaveToken(QString token)
{
    if (m_isConnecting)
        co_return;
    m_isConnecting = true;
    if (m_tokenDialog)
        m_tokenDialog->setConnecting(true);
    QPointer<SettingsScreen> self(this);
    UiContext& ui = m_ui;
    const QString operatingSystem = m_deviceInfo.getOperatingSystem();
    try {
        co_await CloudConnectionService::connectAndSaveToken(ui.app, token, operatingSystem, m_key);
        if (self) {
            m_tokenText = token;
            refreshTokenTile();
            if (m_tokenDialog && m_tokenDialog->isOpen())
                m_tokenDialog->accept();
            ui.notices.show(u"¡Conectado a la nube con éxito!"_s, NoticeColour::Success);
        }
    } catch (const std::exception& e) {
        // The dialog stays open with the typed token, to be corrected and tried again.
        if (self)
            ui.notices.show(u"Error al conectar: "_s + errorText(e), NoticeColour::Failure);
    }
    if (!self)
        co_return;
    m_isConnecting = false;
    if (m_tokenDialog)
        m_tokenDialog->setConnecting(false);
}

QCoro::Task<> SettingsScreen::startExportProcess()
{
    if (m_isExporting)
        co_return;
    QPointer<SettingsScreen> self(this);
    UiContext& ui = m_ui;

    const bool verified = co_await m_biometric.authenticate(BiometricService::kExportReason);
    if (!self)
        co_return;
    if (!verified) {
        const bool confirmed = co_await promptForMasterPassword();
        if (!self)
            co_return;
        if (!confirmed) {
            ui.notices.show(kWrongMasterPassword, NoticeColour::Failure);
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
    if (!self || !answer.toBool())
        co_return;

    setExporting(true);
    try {
        QString csv = co_await m_exportService.createCsvExport(m_key);
        // Locked meanwhile: the plain copy of the vault is not offered for saving any more.
        if (!self) {
            wipeText(csv);
            co_return;
        }
        const bool saved = co_await m_exportService.saveCsvFile(std::move(csv));
        if (saved && self)
            ui.notices.show(u"Bóveda exportada con éxito."_s, NoticeColour::Success);
    } catch (const std::exception& e) {
        if (self)
            ui.notices.show(u"Error durante la exportación: "_s + errorText(e), NoticeColour::Failure);
    }
    if (self)
        setExporting(false);
}

QCoro::Task<bool> SettingsScreen::promptForMasterPassword()
{
    auto* dialog = new MasterPasswordDialog(u"Confirmar Contraseña Maestra"_s, u"Confirmar"_s);
    dialog->setObjectName(u"exportPasswordDialog"_s);
    dialog->setConfirmOnEnter(true);
    const PreferencesStore& preferences = m_ui.app.preferences();
    dialog->setOnConfirm([&preferences, target = QPointer<MasterPasswordDialog>(dialog)](QString password) {
        return answerPasswordCheck(preferences, target, std::move(password));
    });
    const QVariant answer = co_await m_ui.navigator.showDialog(dialog);
    co_return answer.toBool();
}

QCoro::Task<> SettingsScreen::showAutoLockDialog()
{
    QPointer<SettingsScreen> self(this);
    UiContext& ui = m_ui;
    const QVariant choice = co_await ui.navigator.showDialog(new AutoLockDialog);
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
    ui.autoLock.resetTimer();
}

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
    if (!self || !answer.toBool())
        co_return;

    QPointer<Navigator> navigator(&ui.navigator);
    // No synchronisation may write into the vault that goes.
    ui.session.close();
    try {
        DataWipeService wipe(ui.app);
        co_await wipe.wipeAllData();
    } catch (const std::exception& e) {
        if (self)
            ui.notices.show(u"Error al cerrar la bóveda: "_s + errorText(e), NoticeColour::Failure);
        co_return;
    }
    if (navigator && navigator->isAttached())
        navigator->removeAllAndShow(new WelcomeScreen(ui));
}

// The switch shows the stored state and does not move by itself: a click asks for the other
// position, and only a completed flow moves it.
void SettingsScreen::onBiometricSwitchClicked()
{
    const bool wanted = !m_isBiometricEnabled;
    m_biometricSwitch->setChecked(m_isBiometricEnabled);
    handleBiometricSwitch(wanted);
}

QCoro::Task<> SettingsScreen::handleBiometricSwitch(bool value)
{
    consoleLine(u"[SettingsScreen] Interruptor biométrico cambiado a: "_s + boolText(value));
    QPointer<SettingsScreen> self(this);
    if (value) {
        consoleLine(u"[SettingsScreen] Intentando autenticar al usuario..."_s);
        const bool passed = co_await m_biometric.authenticate(BiometricService::kEnableReason);
        consoleLine(u"[SettingsScreen] Resultado de la autenticación: "_s + boolText(passed));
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
    m_isBiometricEnabled = false;
    refreshBiometricTile();
    ui.notices.show(u"Desbloqueo biométrico desactivado."_s);
    consoleLine(u"[SettingsScreen] Biometría deshabilitada."_s);
}

QCoro::Task<> SettingsScreen::promptForMasterPasswordAndEnable()
{
    auto* dialog = new MasterPasswordDialog(u"Confirma tu contraseña maestra"_s, u"Habilitar"_s);
    dialog->setObjectName(u"enableBiometricDialog"_s);
    dialog->setShowsBusy(true);
    dialog->setOnConfirm([this, target = QPointer<MasterPasswordDialog>(dialog)](QString password) {
        return enableWithMasterPassword(target, std::move(password));
    });
    co_await m_ui.navigator.showDialog(dialog);
}

QCoro::Task<> SettingsScreen::enableWithMasterPassword(QPointer<MasterPasswordDialog> dialog, QString password)
{
    QPointer<SettingsScreen> self(this);
    UiContext& ui = m_ui;
    try {
        co_await enableBiometricsWithMasterPassword(ui.app, password);
    } catch (const std::exception& e) {
        // The dialog stays open with the typed text; nothing was stored.
        if (self)
            ui.notices.show(u"Error: "_s + errorText(e), NoticeColour::Failure);
        co_return;
    }
    if (self) {
        m_isBiometricEnabled = true;
        refreshBiometricTile();
    }
    if (dialog && dialog->isOpen())
        dialog->accept();
    ui.notices.show(u"¡Desbloqueo biométrico activado!"_s, NoticeColour::Success);
}
