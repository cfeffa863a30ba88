#pragma once

#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

class Authenticator;
class Clipboard;
class Clock;
class DatabaseHelper;
class DeviceInfoProvider;
class FileDialogs;
class PreferencesStore;
class RandomSource;
class SecureStore;

// Everything a screen or service needs from outside the program, in one place. The program
// builds it from the real services (composition/system_services.h); tests build it from fakes and
// a temporary folder.
class AppContext
{
public:
    struct Services
    {
        std::unique_ptr<PreferencesStore> preferences;
        std::unique_ptr<SecureStore> secureStore;
        std::unique_ptr<Authenticator> authenticator;
        std::unique_ptr<FileDialogs> fileDialogs;
        std::unique_ptr<DeviceInfoProvider> deviceInfo;
        std::unique_ptr<Clipboard> clipboard;
        std::unique_ptr<DatabaseHelper> database;
        // Every time the program stamps and every random byte it draws come from these two (the
        // database's included); both must be given and outlive the context.
        Clock* clock = nullptr;
        RandomSource* random = nullptr;
        QUrl apiBaseUrl;
        QString apiCaCertificatePath; // extra CA (PEM) trusted for the API; empty: system's only
        double timeScale = 1.0;       // tests shrink timers with values below 1
    };

    explicit AppContext(Services services);
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    PreferencesStore& preferences() const { return *m_services.preferences; }
    SecureStore& secureStore() const { return *m_services.secureStore; }
    Authenticator& authenticator() const { return *m_services.authenticator; }
    FileDialogs& fileDialogs() const { return *m_services.fileDialogs; }
    DeviceInfoProvider& deviceInfo() const { return *m_services.deviceInfo; }
    Clipboard& clipboard() const { return *m_services.clipboard; }
    DatabaseHelper& database() const { return *m_services.database; }
    Clock& clock() const { return *m_services.clock; }
    RandomSource& random() const { return *m_services.random; }
    const QUrl& apiBaseUrl() const { return m_services.apiBaseUrl; }
    const QString& apiCaCertificatePath() const { return m_services.apiCaCertificatePath; }

    // A product duration as this context runs it (the same in the product, shorter in tests).
    template <typename Rep, typename Period>
    std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> duration) const
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
        return std::chrono::milliseconds(static_cast<std::int64_t>(double(ms.count()) * m_services.timeScale));
    }

private:
    Services m_services;
};
