#pragma once

#include <QString>

#include <memory>

struct DeviceInformation
{
    QString computerName; // fully qualified DNS name
    int logicalProcessors = 0;
    qint64 installedMemoryMiB = 0;
};

// Reads the device's information once and keeps it; read() throws AppError when the system
// cannot tell.
class DeviceInfoProvider
{
public:
    virtual ~DeviceInfoProvider() = default;
    virtual DeviceInformation read() = 0;
};

// The provider of the system the program is built for.
std::unique_ptr<DeviceInfoProvider> createSystemDeviceInfoProvider();
