/*
 * The stores and the device fake look first at a public failure flag that the test sets and throw
 * AppError before they count, change or return anything, so a failed call leaves the recorded
 * state as it was. The dialogs work the other way round: they record the call, then take the next
 * queued answer.
 */
#include "fakes.h"

#include "protocol/errors.h"

// The three persist overrides share this, so writeCount rises for a removal or a clear as well as
// for a write, but not for one that throws.
void MemoryPreferencesStore::check()
{
    if (failWrites)
        throw AppError(QStringLiteral("No se pudieron guardar las preferencias"));
    ++writeCount;
}

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key)
{
    if (failReads)
        throw AppError(QStringLiteral("Almacén seguro no disponible"));
    if (!values.contains(key))
        co_return std::nullopt;
    co_return values.value(key);
}

QCoro::Task<> MemorySecureStore::write(QString key, QString value)
{
    if (failWrites)
        throw AppError(QStringLiteral("Almacén seguro no disponible"));
    values.insert(key, value);
    // The co_return makes this function a coroutine, so the AppError above is kept in the task and
    // rethrown where it is awaited.
    co_return;
}

QCoro::Task<> MemorySecureStore::remove(QString key)
{
    if (failRemovals)
        throw AppError(QStringLiteral("Almacén seguro no disponible"));
    values.remove(key);
    co_return;
}

namespace {
std::optional<QString> takeFront(std::deque<std::optional<QString>>& answers)
{
    // An empty queue reads as a cancelled dialog.
    if (answers.empty())
        return std::nullopt;
    const bool chosen = answers.front().has_value();
    // The path is copied out before pop_front destroys the element that holds it.
    const QString path = chosen ? *answers.front() : QString();
    answers.pop_front();
    if (!chosen)
        return std::nullopt;
    return path;
}
} // namespace

std::optional<QString> FakeFileDialogs::openFile(const QString& title, const QString& extension)
{
    openCalls.append({title, QString(), extension});
    return takeFront(openAnswers);
}

std::optional<QString> FakeFileDialogs::openImage(const QString& title)
{
    openCalls.append({title, QString(), QStringLiteral("image")});
    return takeFront(openAnswers);
}

std::optional<QString> FakeFileDialogs::saveFile(const QString& title, const QString& defaultName,
                                                 const QString& extension)
{
    saveCalls.append({title, defaultName, extension});
    // The hook runs before the answer is taken, so it can still queue the answer this call
    // returns.
    if (whileSaveOpen)
        whileSaveOpen();
    return takeFront(saveAnswers);
}

DeviceInformation FakeDeviceInfoProvider::read()
{
    if (fail)
        throw AppError(QStringLiteral("proveedor de información no disponible"));
    return info;
}
