#include "device/biometric_enrolment.h"

#include "context/app_context.h"
#include "crypto/master_password_check.h"
#include "crypto/secure_memory.h"
#include "device/biometric_service.h"
#include "protocol/errors.h"

QCoro::Task<> enableBiometricsWithMasterPassword(AppContext& context, QString typedPassword)
{
    if (typedPassword.isEmpty())
        throw AppError(QStringLiteral("La contraseña no puede estar vacía."));

    const MasterPasswordCheck check = co_await checkMasterPassword(context.preferences(), typedPassword);
    if (check.outcome == MasterPasswordCheck::Outcome::NotConfigured)
        throw AppError(QStringLiteral("No se encontraron datos de configuración locales."));
    if (!check.isCorrect())
        throw AppError(QStringLiteral("La contraseña maestra es incorrecta."));

    BiometricService biometrics(context.authenticator(), context.secureStore(), context.preferences());
    // The store keeps what it is given: a copy of its own, since the dialog wipes what was typed.
    co_await biometrics.enableBiometrics(secretCopy(typedPassword));
}
