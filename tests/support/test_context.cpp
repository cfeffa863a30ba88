/*
 * Builds an application context from fakes, and gives tests a fixed key, a way to drain the event
 * queue and a capture of console lines. The context's constructor makes the fakes, hands them over
 * to the services, lets the test adjust those, and adds a database last. The captured lines are
 * shared between the console sink and the reader under a mutex.
 */
#include "test_context.h"

#include "store/database_helper.h"
#include "utils/console.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QTest>

#include <array>

TestContext::TestContext(double timeScale, const std::function<void(AppContext::Services&)>& adjust)
{
    AppContext::Services services;
    auto preferencesStore = std::make_unique<MemoryPreferencesStore>();
    auto secure = std::make_unique<MemorySecureStore>();
    auto auth = std::make_unique<FakeAuthenticator>();
    auto dialogs = std::make_unique<FakeFileDialogs>();
    auto device = std::make_unique<FakeDeviceInfoProvider>();
    auto board = std::make_unique<FakeClipboard>();
    // The plain pointers are taken before the moves below empty the unique_ptrs. Moving ownership
    // leaves the objects where they are, so the pointers stay good.
    preferences = preferencesStore.get();
    secureStore = secure.get();
    authenticator = auth.get();
    fileDialogs = dialogs.get();
    deviceInfo = device.get();
    clipboard = board.get();
    services.preferences = std::move(preferencesStore);
    services.secureStore = std::move(secure);
    services.authenticator = std::move(auth);
    services.fileDialogs = std::move(dialogs);
    services.deviceInfo = std::move(device);
    services.clipboard = std::move(board);
    services.clock = &clock;
    services.random = &systemRandom();
    // A loopback address, so a test that names no server of its own sends its API requests to this
    // machine.
    services.apiBaseUrl = QUrl(QStringLiteral("https://127.0.0.1:1"));
    services.timeScale = timeScale;
    if (adjust)
        adjust(services);
    if (!services.database) {
        services.database = std::make_unique<DatabaseHelper>(QDir(m_dir.path()).filePath(QStringLiteral("databases")),
                                                             *services.clock, *services.random);
    }
    if (services.preferences.get() != preferences)
        preferences = nullptr; // a test gave a store of its own (reach it through the context)
    m_context = std::make_unique<AppContext>(std::move(services));
}

// Members are destroyed in reverse order: the context goes before the temporary folder that holds
// its database and before the clock its services point to.
TestContext::~TestContext() = default;

VaultKey testKey(std::uint8_t seed)
{
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    // The cast keeps the low eight bits: with seed 7 the bytes run 7, 38, 69, and the tenth is 286
    // - 256 = 30.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
    return VaultKey(bytes);
}

bool deliverPostedEvents(int timeoutMs)
{
    // Events posted within one thread are delivered in the order they were posted. The marker is
    // posted to a local object, so that it is dropped rather than delivered late after a timeout.
    QObject receiver;
    bool delivered = false;
    QMetaObject::invokeMethod(
        &receiver, [&delivered] { delivered = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&delivered] { return delivered; }, timeoutMs);
}

struct ConsoleCapture::Private
{
    mutable QMutex mutex;
    QStringList lines;
    std::unique_ptr<ConsoleSinkScope> scope;
};

ConsoleCapture::ConsoleCapture()
    : d(std::make_unique<Private>())
{
    d->scope = std::make_unique<ConsoleSinkScope>([p = d.get()](const QString& line) {
        QMutexLocker lock(&p->mutex);
        p->lines.append(line);
    });
}

ConsoleCapture::~ConsoleCapture()
{
    // The sink's lambda uses the mutex and the lines through a plain pointer, so the scope ends
    // while both still exist.
    d->scope.reset();
}

QStringList ConsoleCapture::lines() const
{
    QMutexLocker lock(&d->mutex);
    // The copy is made before the lock is released, so the caller's list is not affected by later
    // lines.
    return d->lines;
}
