#pragma once

#include "crypto/vault_key.h"
#include "device/biometric_service.h"
#include "device/device_info_service.h"
#include "transfer/export_service.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>

class ApiTokenDialog;
class BusyIndicator;
class MasterPasswordDialog;
class SettingsTile;
class SwitchToggle;
class QFrame;
struct UiContext;

// The vault's settings and commands: lock now, categories, the cloud token, CSV import and export,
// the idle time before the automatic lock, biometric unlock, and closing the vault. Holds the vault
// key for the pages and flows it starts; the home screen reads the vault again when this closes.
class SettingsScreen : public QWidget
{
    Q_OBJECT
public:
    static inline const QString kTitle = QStringLiteral("Ajustes");

    SettingsScreen(UiContext& ui, VaultKey key, QWidget* parent = nullptr);

Q_SIGNALS:
    // The user went back to the home screen (a lock or a wipe takes the home screen too).
    void closed();

private:
    // Opening: three loads, none waiting for the others.
    void loadAndDecryptToken();
    QCoro::Task<> checkBiometrics();
    void loadAutoLockSetting();

    void lockApp();
    void openManageCategories();
    void openImport();

    QCoro::Task<> showTokenDialog();
    QCoro::Task<> connectAndSaveToken(QString token);

    QCoro::Task<> startExportProcess();
    QCoro::Task<bool> promptForMasterPassword();

    QCoro::Task<> showAutoLockDialog();
    QCoro::Task<> showCloseVaultConfirmationDialog();

    void onBiometricSwitchClicked();
    QCoro::Task<> handleBiometricSwitch(bool value);
    QCoro::Task<> promptForMasterPasswordAndEnable();
    QCoro::Task<> enableWithMasterPassword(QPointer<MasterPasswordDialog> dialog, QString password);

    void setExporting(bool exporting);
    void refreshTokenTile();
    void refreshAutoLockTile();
    void refreshBiometricTile();

    UiContext& m_ui;
    const VaultKey m_key;
    BiometricService m_biometric;
    DeviceInfoService m_deviceInfo;
    ExportService m_exportService;

    bool m_isBiometricSupported = false;
    bool m_isBiometricEnabled = false;
    bool m_isExporting = false;
    std::optional<QString> m_tokenText;
    bool m_isTokenLoading = true;
    bool m_isConnecting = false;
    int m_autoLockMinutes = 5;

    QPointer<ApiTokenDialog> m_tokenDialog;
    SettingsTile* m_tokenTile;
    SettingsTile* m_exportTile;
    BusyIndicator* m_exportIndicator;
    SettingsTile* m_autoLockTile;
    SettingsTile* m_biometricTile;
    QFrame* m_biometricDivider;
    SwitchToggle* m_biometricSwitch;
};
