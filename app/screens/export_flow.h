#pragma once

#include "crypto/vault_key.h"
#include "device/biometric_service.h"
#include "transfer/export_service.h"

#include <QCoroTask>
#include <QObject>

struct UiContext;

// The export of the whole vault to a plain CSV file, from the settings screen: the identity check
// (the system's biometric check, else the master password), the security warning, the export and
// the save, with their notices. One export at a time; the screen shows the busy state it reports.
// It goes with the screen that owns it, and an export that finishes after that is not offered
// for saving.
class ExportFlow : public QObject
{
    Q_OBJECT
public:
    ExportFlow(UiContext& ui, VaultKey key, QObject* parent = nullptr);

    QCoro::Task<> run();
    bool isExporting() const { return m_isExporting; }

Q_SIGNALS:
    // From the warning's confirmation to the end of the save.
    void exportingChanged(bool exporting);

private:
    QCoro::Task<bool> promptForMasterPassword();
    void setExporting(bool exporting);

    UiContext& m_ui;
    const VaultKey m_key;
    BiometricService m_biometric;
    ExportService m_exportService;
    bool m_isExporting = false;
};
