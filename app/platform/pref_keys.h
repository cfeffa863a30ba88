#pragma once

// Names of everything the program keeps between runs. Written once here, used everywhere.
namespace Prefs {
inline constexpr auto kIsSetupComplete = "is_setup_complete";
inline constexpr auto kMasterSalt = "master_salt";
inline constexpr auto kMasterHash = "master_hash";
inline constexpr auto kDeviceId = "device_id";
inline constexpr auto kApiToken = "api_token";
inline constexpr auto kLastSyncTimestamp = "last_sync_timestamp";
inline constexpr auto kAutoLockMinutes = "auto_lock_minutes";
inline constexpr auto kIsBiometricEnabled = "is_biometric_enabled";

inline constexpr auto kDefaultLastSyncTimestamp = "1970-01-01T00:00:00.000Z";
inline constexpr int kDefaultAutoLockMinutes = 5;
} // namespace Prefs

namespace SecureKeys {
inline constexpr auto kMasterPasswordForBiometric = "master_password_for_biometric";
} // namespace SecureKeys
