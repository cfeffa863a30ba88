#include "protocol/errors.h"

#include <QUnhandledException>

AppError::AppError(QString message)
    : m_message(std::move(message))
    , m_utf8(m_message.toUtf8())
{
}

QString errorText(const std::exception& error)
{
    if (const auto* api = dynamic_cast<const ApiException*>(&error))
        return api->message();
    if (const auto* app = dynamic_cast<const AppError*>(&error))
        return QStringLiteral("Exception: ") + app->message();
    if (const auto* wrapped = dynamic_cast<const QUnhandledException*>(&error); wrapped && wrapped->exception())
        return errorText(wrapped->exception());
    return QStringLiteral("Exception: ") + QString::fromUtf8(error.what());
}

QString errorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Exception: error desconocido");
    }
}
