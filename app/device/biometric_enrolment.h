#pragma once

#include <QCoroTask>
#include <QString>

class AppContext;

// Switching biometric unlock on, once the system check has passed: the typed text must be the
// master password, and then it becomes the biometric secret, exactly as typed.
// Throws AppError with the message the user sees after "Error: " (through errorText):
// "La contraseña no puede estar vacía.", "No se encontraron datos de configuración locales.",
// "La contraseña maestra es incorrecta.", or the failure of the derivation or of a store.
// Nothing is stored unless it succeeds. Uses only the context's services, so the caller's page
// may close while it runs.
QCoro::Task<> enableBiometricsWithMasterPassword(AppContext& context, QString typedPassword);
