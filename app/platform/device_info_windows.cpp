/*
 * Reads the computer name, logical processor count and installed memory from Win32 and keeps them
 * in one cached value. The first read() fills it and later ones copy it, so changes made while the
 * program runs go unseen. A failed name or memory query throws AppError.
 */
#include "platform/device_info_provider.h"

#include "protocol/errors.h"

#include <windows.h>

#include <optional>

namespace {

class WindowsDeviceInfoProvider final : public DeviceInfoProvider
{
public:
    DeviceInformation read() override
    {
        if (!m_cached) {
            DeviceInformation info;

            DWORD size = 0;
            GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &size);
            std::wstring name(size, L'\0');
            // The sizing call counts the terminating null, this one leaves it out: for "pc.lan"
            // size goes from 7 to 6, and the resize drops the null.
            if (size == 0 || !GetComputerNameExW(ComputerNameDnsFullyQualified, name.data(), &size))
                throw AppError(QStringLiteral("GetComputerNameEx falló (%1)").arg(GetLastError()));
            name.resize(size);
            info.computerName = QString::fromStdWString(name);

            SYSTEM_INFO system{};
            GetSystemInfo(&system);
            info.logicalProcessors = static_cast<int>(system.dwNumberOfProcessors);

            ULONGLONG kib = 0;
            if (!GetPhysicallyInstalledSystemMemory(&kib))
                throw AppError(QStringLiteral("GetPhysicallyInstalledSystemMemory falló (%1)").arg(GetLastError()));
            info.installedMemoryMiB = static_cast<qint64>(kib / 1024);

            // Reached only when every query succeeded, so a read() that threw is tried afresh next
            // time.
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
    return std::make_unique<WindowsDeviceInfoProvider>();
}
