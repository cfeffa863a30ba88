/*
 * Turns a numeric cloud API error into Spanish text through a single stateless switch; one code
 * yields a marker string instead, and unlisted codes get a generic message.
 */
#include "utils/error_translator.h"

#include "protocol/api_protocol.h"

QString translateApiErrorCode(qint64 code)
{
    // The constants must stay distinct, since two cases with equal values do not compile.
    switch (code) {
    case ApiProtocol::kInvalidRequest:
        return QStringLiteral("La petición enviada no es válida. Por favor, intenta de nuevo.");
    case ApiProtocol::kInvalidToken:
        return QStringLiteral("El token de API es incorrecto o ha sido revocado. Por favor, configúralo de nuevo en "
                              "los ajustes.");
    case ApiProtocol::kRemoteWipe:
        // Returned untranslated: adding words here would stop a comparison with kRemoteWipeCode
        // from matching.
        return QString::fromLatin1(ApiProtocol::kRemoteWipeCode);
    case ApiProtocol::kKeyGenerationChanged:
        return QStringLiteral("La contraseña maestra se ha cambiado en otro dispositivo.");
    case ApiProtocol::kVaultChangedDuringMove:
        return QStringLiteral("La bóveda cambió en la nube durante el cambio de contraseña. Inténtalo de nuevo.");
    case ApiProtocol::kKeyMoveIncomplete:
        return QStringLiteral("La nube no recibió la bóveda completa. Inténtalo de nuevo.");
    case ApiProtocol::kClientOutdated:
        return QStringLiteral("Actualiza el programa para sincronizar.");
    case ApiProtocol::kVaultConflict:
        return QStringLiteral("Conflicto de bóveda. Los datos de tu bóveda local no coinciden con los de la nube. "
                              "Considera usar la opción \"Restaurar\" si este es un nuevo dispositivo.");
    case ApiProtocol::kDeviceOfAnotherAccount:
        return QStringLiteral("Este dispositivo ya está vinculado a otra cuenta y no puede ser registrado.");
    case ApiProtocol::kUnexpected:
        return QStringLiteral("Ha ocurrido un error inesperado en el servidor. Por favor, inténtalo más tarde.");
    // Catches every code without a case of its own, so the result is never empty, and puts the
    // number in place of %1 so that the user can quote it.
    default:
        return QStringLiteral("Ha ocurrido un error de comunicación desconocido (Código: %1).").arg(code);
    }
}
