#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

class Authenticator;
class PreferencesStore;
class SecureStore;

// Biometric unlock: the system authenticator, the biometric secret (a copy of the master password in
// the secure store) and the flag that says the feature is on. Holds only the three handles; every
// user makes its own instance and they share nothing but what is stored.
//
// An instance may be destroyed while one of its operations waits: after a wait the operations touch
// only the stores themselves, which the context keeps for the life of the process.
class BiometricService
{
public:
    // The texts the system's verification dialog shows for each caller (where the platform shows one).
    static inline const QString kLoginReason = QStringLiteral("Desbloquea para acceder a tus contraseñas");
    static inline const QString kEnableReason =
        QStringLiteral("Confirma tu identidad para habilitar el desbloqueo biométrico.");
    static inline const QString kExportReason = QStringLiteral("Confirma tu identidad para exportar la bóveda");
    static inline const QString kNewPasswordReason =
        QStringLiteral("Confirma tu identidad para guardar la nueva contraseña maestra.");

    BiometricService(Authenticator& authenticator, SecureStore& secureStore, PreferencesStore& preferences);

    // Never throws: any failure is false.
    QCoro::Task<bool> isSupported();
    // True only when the user passed the system check; cancellation, refusal and any failure are false.
    QCoro::Task<bool> authenticate(QString reason);

    // The flag; absent reads as false.
    QCoro::Task<bool> isBiometricEnabled();
    // The secret exactly as stored, or nullopt. Throws AppError when the secure store fails.
    QCoro::Task<std::optional<QString>> getStoredMasterPassword();

    // Stores `password` (already proved to be the master password) and then sets the flag. Throws
    // AppError when either store fails; a flag that cannot be set takes the just-written secret
    // back out, so a failed switch-on stores nothing.
    QCoro::Task<> enableBiometrics(QString password);
    // Deletes the secret (a missing one is fine) and then writes the flag as false. Throws AppError
    // when either store fails; a secret that cannot be deleted leaves the flag as it was.
    QCoro::Task<> disableBiometrics();

    // After the master password changed: when biometric unlock is on, the stored password is
    // replaced by `newPassword` once the system check passes; otherwise (or when storing fails) the
    // feature is switched off. Gives false when it was switched off. The old password never stays
    // stored: should even switching off fail, the error is thrown.
    QCoro::Task<bool> replaceStoredMasterPassword(QString newPassword);

private:
    Authenticator& m_authenticator;
    SecureStore& m_secureStore;
    PreferencesStore& m_preferences;
};
