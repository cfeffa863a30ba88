#pragma once

#include "crypto/vault_key.h"
#include "device/biometric_service.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>

class ApiTokenFlow;
class BiometricSwitchFlow;
class BusyIndicator;
class ExportFlow;
class SettingsTile;
class SwitchToggle;
class QFrame;
struct UiContext;

// The vault's settings and commands: lock now, categories, the cloud token, CSV import and export,
// the idle time before the automatic lock, biometric unlock, and closing the vault. Holds the vault
// key for the pages and flows it starts; the home screen reads the vault again when this closes.
// The export, the token and the biometric switch are flows of their own; this shows their state.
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

    QCoro::Task<> showAutoLockDialog();
    QCoro::Task<> showCloseVaultConfirmationDialog();

    void onBiometricSwitchClicked();

    void setExporting(bool exporting);
    void refreshTokenTile();
    void refreshAutoLockTile();
    void refreshBiometricTile();

    UiContext& m_ui;
    const VaultKey m_key;
    BiometricService m_biometric;
    ExportFlow* m_exportFlow;
    ApiTokenFlow* m_tokenFlow;
    BiometricSwitchFlow* m_biometricFlow;

    bool m_isBiometricSupported = false;
    bool m_isBiometricEnabled = false;
    std::optional<QString> m_tokenText;
    bool m_isTokenLoading = true;
    int m_autoLockMinutes = 5;

    SettingsTile* m_tokenTile;
    SettingsTile* m_exportTile;
    BusyIndicator* m_exportIndicator;
    SettingsTile* m_autoLockTile;
    SettingsTile* m_biometricTile;
    QFrame* m_biometricDivider;
    SwitchToggle* m_biometricSwitch;
};
