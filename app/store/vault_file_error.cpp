#include "store/vault_file_error.h"

using namespace Qt::StringLiterals;

namespace {

QString messageFor(VaultFileError::Kind kind)
{
    switch (kind) {
    case VaultFileError::Kind::Unreadable:
        return u"El archivo de la bóveda está dañado o no es una base de datos; no se ha modificado."_s;
    case VaultFileError::Kind::Foreign:
        return u"El archivo de la bóveda pertenece a otro programa; no se ha modificado."_s;
    case VaultFileError::Kind::Newer:
        return u"El archivo de la bóveda es de una versión más reciente de Vazuzi Zadaz; actualiza el programa "
               "para abrirlo. No se ha modificado."_s;
    }
    return {};
}

} // namespace

VaultFileError::VaultFileError(Kind kind)
    : AppError(messageFor(kind))
    , m_kind(kind)
{
}
