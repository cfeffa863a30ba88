#pragma once

#include "protocol/clock.h"

#include <QString>

class DeviceInfoProvider;

// A stable, anonymous name for this computer (the device identifier) and the name of its
// operating system. Neither ever fails; both answer at once.
class DeviceInfoService
{
public:
    // `clock` is the context's: the fallback identifier is made of its time.
    DeviceInfoService(DeviceInfoProvider& provider, Clock& clock);

    // base64(SHA-256("<computer name>:<logical processors>:<installed MiB>")), 44 characters.
    // When the provider fails, a time-based text stands in, so that identifier is unique.
    QString getDeviceIdentifier() const;
    // The system the program runs on: "Windows", "Linux" or "macOS".
    QString getOperatingSystem() const;

private:
    DeviceInfoProvider& m_provider;
    Clock& m_clock;
};
