/*
 * Hashes what the provider reads about the computer into one identifier, and names the operating
 * system from the build target. A failed read is logged and replaced by a text made from the
 * clock, so the hashing step runs either way.
 */
#include "device/device_info_service.h"

#include "platform/device_info_provider.h"
#include "protocol/errors.h"
#include "utils/console.h"

#include <QCryptographicHash>
#include <QSysInfo>

DeviceInfoService::DeviceInfoService(DeviceInfoProvider& provider, Clock& clock)
    : m_provider(provider)
    , m_clock(clock)
{
}

QString DeviceInfoService::getDeviceIdentifier() const
{
    QString description;
    try {
        const DeviceInformation info = m_provider.read();
        // Field order and the colons are part of the hashed text: changing either gives every
        // computer a new identifier.
        description = info.computerName + QLatin1Char(':') + QString::number(info.logicalProcessors) +
                      QLatin1Char(':') + QString::number(info.installedMemoryMiB);
    } catch (...) {
        consoleLine(QStringLiteral("Error al obtener la información del dispositivo: ") +
                    errorText(std::current_exception()));
        // Microseconds become milliseconds: 1700000000123456 gives "fallback-1700000000123".
        // Nothing here keeps it, so a later failing call yields another identifier.
        description = QStringLiteral("fallback-") + QString::number(m_clock.nowMicrosecondsSinceEpoch() / 1000);
    }
    const QByteArray digest = QCryptographicHash::hash(description.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64());
}

QString DeviceInfoService::getOperatingSystem() const
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("Linux");
#else
    return QSysInfo::productType();
#endif
}
