#include "device/biometric_service.h"

#include "crypto/secure_memory.h"
#include "platform/authenticator.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "platform/secure_store.h"

#include <QScopeGuard>

#include <exception>

namespace {

QString secretKey()
{
    return QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric);
}

QString flagKey()
{
    return QString::fromLatin1(Prefs::kIsBiometricEnabled);
}

} // namespace

BiometricService::BiometricService(Authenticator& authenticator, SecureStore& secureStore,
                                   PreferencesStore& preferences)
    : m_authenticator(authenticator)
    , m_secureStore(secureStore)
    , m_preferences(preferences)
{
}

QCoro::Task<bool> BiometricService::isSupported()
{
    // The platform implementations promise not to throw; a caller deciding whether to show a switch
    // must not depend on that promise.
    try {
        co_return co_await m_authenticator.isSupported();
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> BiometricService::authenticate(QString reason)
{
    try {
        co_return co_await m_authenticator.authenticate(std::move(reason));
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> BiometricService::isBiometricEnabled()
{
    co_return m_preferences.getBool(flagKey()).value_or(false);
}

QCoro::Task<std::optional<QString>> BiometricService::getStoredMasterPassword()
{
    co_return co_await m_secureStore.read(secretKey());
}

QCoro::Task<> BiometricService::enableBiometrics(QString password)
{
    SecureStore& secureStore = m_secureStore;
    PreferencesStore& preferences = m_preferences;

    co_await secureStore.write(secretKey(), password);
    std::exception_ptr flagFailure;
    try {
        preferences.setBool(flagKey(), true);
    } catch (...) {
        flagFailure = std::current_exception();
    }
    if (!flagFailure)
        co_return;
    // Off must mean no secret: without the flag nobody would ever use or delete this copy.
    try {
        co_await secureStore.remove(secretKey());
    } catch (...) {
        // The flag's failure is the one to report; a wipe of local data removes the copy later.
    }
    std::rethrow_exception(flagFailure);
}

QCoro::Task<> BiometricService::disableBiometrics()
{
    PreferencesStore& preferences = m_preferences;

    co_await m_secureStore.remove(secretKey());
    preferences.setBool(flagKey(), false);
}

QCoro::Task<bool> BiometricService::replaceStoredMasterPassword(QString newPassword)
{
    const auto wipe = qScopeGuard([&newPassword] { releaseText(newPassword); });
    if (!(co_await isBiometricEnabled()))
        co_return true;
    bool replaced = false;
    try {
        if (co_await authenticate(kNewPasswordReason)) {
            QCoro::Task<> enabling = enableBiometrics(newPassword);
            co_await enabling;
            replaced = true;
        }
    } catch (const std::exception&) {
        replaced = false;
    }
    if (!replaced)
        co_await disableBiometrics();
    co_return replaced;
}
