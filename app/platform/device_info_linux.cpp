/*
 * Reads the host name, processor count and installed memory of a Linux computer. The first read()
 * that succeeds fills a cache, and later calls answer from it, so changes made while the program
 * runs go unnoticed.
 */
#include "platform/device_info_provider.h"

#include "protocol/errors.h"

#include <QFile>
#include <QHostInfo>
#include <QRegularExpression>

#include <optional>
#include <thread>

namespace {

QString fullyQualifiedHostName()
{
    const QString host = QHostInfo::localHostName();
    if (host.isEmpty())
        throw AppError(QStringLiteral("no se pudo leer el nombre del equipo"));
    const QString domain = QHostInfo::localDomainName();
    // A name that already has a dot counts as complete; otherwise "pc" with domain "lan" gives
    // "pc.lan".
    if (domain.isEmpty() || host.contains(QLatin1Char('.')))
        return host;
    return host + QLatin1Char('.') + domain;
}

qint64 installedMemoryMiB()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("no se pudo leer /proc/meminfo"));
    // The multiline option lets ^ match at the start of any line, not just the start of the file.
    static const QRegularExpression line(QStringLiteral("^MemTotal:\\s+(\\d+)\\s+kB"),
                                         QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(meminfo.readAll()));
    if (!match.hasMatch())
        throw AppError(QStringLiteral("/proc/meminfo sin MemTotal"));
    // Whole MiB, rounded down: 16384256 kB gives 16000.
    return match.captured(1).toLongLong() / 1024;
}

class LinuxDeviceInfoProvider final : public DeviceInfoProvider
{
public:
    DeviceInformation read() override
    {
        if (!m_cached) {
            DeviceInformation info;
            info.computerName = fullyQualifiedHostName();
            // The standard library may answer 0 when it cannot tell; that is kept as is, not
            // treated as a failure.
            info.logicalProcessors = static_cast<int>(std::thread::hardware_concurrency());
            info.installedMemoryMiB = installedMemoryMiB();
            // Set only after every reading succeeded, so a throw above leaves the cache empty and
            // the next call tries again.
            m_cached = info;
        }
        return *m_cached;
    }

private:
    std::optional<DeviceInformation> m_cached;
};

} // namespace

std::unique_ptr<DeviceInfoProvider> createSystemDeviceInfoProvider()
{
    return std::make_unique<LinuxDeviceInfoProvider>();
}
