#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

// The operating system's protected key-value store. Failures (locked or absent keyring, refusal)
// are thrown as AppError; a missing key is not a failure: read gives nullopt, remove does nothing.
class SecureStore
{
public:
    virtual ~SecureStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};
