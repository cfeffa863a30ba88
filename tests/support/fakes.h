#pragma once

#include "platform/authenticator.h"
#include "platform/clipboard.h"
#include "platform/device_info_provider.h"
#include "platform/file_dialogs.h"
#include "platform/preferences_store.h"
#include "platform/secure_store.h"
#include "protocol/clock.h"
#include "protocol/random_source.h"

#include <QCoroFuture>
#include <QFuture>
#include <QMap>
#include <QStringList>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

// Preferences in memory; `failWrites` makes every write and clear throw.
class MemoryPreferencesStore final : public PreferencesStore
{
public:
    explicit MemoryPreferencesStore(QVariantMap initial = {}) { setLoaded(std::move(initial)); }
    bool failWrites = false;
    int writeCount = 0;

private:
    void persistValue(const QString&, const QVariant&) override { check(); }
    void persistRemoval(const QString&) override { check(); }
    void persistClear() override { check(); }
    void check();
};

// Secure store in memory; each operation can be made to fail.
class MemorySecureStore final : public SecureStore
{
public:
    QMap<QString, QString> values;
    bool failReads = false;
    bool failWrites = false;
    bool failRemovals = false;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
};

// Authenticator whose answers the test sets; it records the reasons it was asked with.
class FakeAuthenticator final : public Authenticator
{
public:
    bool supported = false;
    bool verifies = false;
    QStringList reasons;

    // When set, isSupported answers only once this future ends, as a slow system service would.
    std::optional<QFuture<void>> supportAnswer;

    QCoro::Task<bool> isSupported() override
    {
        if (supportAnswer) {
            QFuture<void> answer = *supportAnswer;
            co_await answer;
        }
        co_return supported;
    }
    QCoro::Task<bool> authenticate(QString reason) override
    {
        reasons.append(reason);
        co_return verifies;
    }
};

// File dialogs that answer with the paths the test queued (nullopt = cancelled), and record the
// folders they were asked to show.
class FakeFileDialogs final : public FileDialogs
{
public:
    std::deque<std::optional<QString>> openAnswers;
    std::deque<std::optional<QString>> saveAnswers;
    struct Call
    {
        QString title, defaultName, extension;
    };
    QList<Call> openCalls, saveCalls;
    QStringList openedFolders;
    // Runs while the save dialog is open, before it answers: what a person or a timer does meanwhile.
    std::function<void()> whileSaveOpen;

    std::optional<QString> openFile(const QString& title, const QString& extension) override;
    // Answers from openAnswers too; its call records the extension "image".
    std::optional<QString> openImage(const QString& title) override;
    std::optional<QString> saveFile(const QString& title, const QString& defaultName,
                                    const QString& extension) override;
    void openFolder(const QString& path) override { openedFolders.append(path); }
};

class FakeDeviceInfoProvider final : public DeviceInfoProvider
{
public:
    DeviceInformation info{QStringLiteral("PC-01"), 8, 16384};
    bool fail = false;
    DeviceInformation read() override;
};

class FakeClipboard final : public Clipboard
{
public:
    QString current;
    QStringList history;
    bool currentSensitive = false; // the value was marked to be kept out of clipboard history
    void setText(const QString& text) override
    {
        current = text;
        history.append(text);
        currentSensitive = false;
    }
    void setSensitiveText(const QString& text) override
    {
        setText(text);
        currentSensitive = true;
    }
    QString text() const override { return current; }
};

// A clock the test sets and advances.
class ManualClock final : public Clock
{
public:
    qint64 microseconds = 1714552200250000; // 2024-05-01T08:30:00.250Z
    QDateTime nowUtc() const override { return QDateTime::fromMSecsSinceEpoch(microseconds / 1000, Qt::UTC); }
    qint64 nowMicrosecondsSinceEpoch() const override { return microseconds; }
};

// The test context's clock: the system's time until a test sets one, then that time, moved only
// by the test. Requests to a test server still carry a current time unless a test says otherwise.
class SettableClock final : public Clock
{
public:
    void set(qint64 microsecondsSinceEpoch) { m_fixed = microsecondsSinceEpoch; }
    QDateTime nowUtc() const override
    {
        return QDateTime::fromMSecsSinceEpoch(nowMicrosecondsSinceEpoch() / 1000, Qt::UTC);
    }
    qint64 nowMicrosecondsSinceEpoch() const override
    {
        const qint64 fixed = m_fixed;
        return fixed != kFollowsSystem ? fixed : m_system.nowMicrosecondsSinceEpoch();
    }

private:
    static constexpr qint64 kFollowsSystem = std::numeric_limits<qint64>::min();
    std::atomic<qint64> m_fixed{kFollowsSystem}; // read on worker threads too
    SystemClock m_system;
};

// Bytes from a fixed sequence, repeated; for tests that need to know what is drawn.
class SequenceRandomSource final : public RandomSource
{
public:
    explicit SequenceRandomSource(QByteArray sequence)
        : m_sequence(std::move(sequence))
    {
    }
    void fill(std::span<std::uint8_t> out) override
    {
        for (auto& byte : out)
            byte = static_cast<std::uint8_t>(m_sequence.at(m_position++ % m_sequence.size()));
    }

private:
    QByteArray m_sequence;
    qsizetype m_position = 0;
};

// Answers each 32-bit draw (what RandomSource::uniform asks for) with the next scripted value, so a
// test can say exactly which index every choice gets; counts the draws.
class ScriptedRandomSource final : public RandomSource
{
public:
    explicit ScriptedRandomSource(std::deque<std::uint32_t> values)
        : m_values(std::move(values))
    {
    }
    void fill(std::span<std::uint8_t> out) override
    {
        if (out.size() != sizeof(std::uint32_t) || m_values.empty())
            throw std::logic_error("unexpected random draw");
        const std::uint32_t value = m_values.front();
        m_values.pop_front();
        std::memcpy(out.data(), &value, sizeof value);
        ++draws;
    }
    bool exhausted() const { return m_values.empty(); }
    int draws = 0;

private:
    std::deque<std::uint32_t> m_values;
};
