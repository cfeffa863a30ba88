#pragma once

#include "protocol/errors.h"
#include "store/database_helper.h"
#include "test_context.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Runs the sqlite3 command on the file (an independent reader of what the store wrote) and gives
// its output; throws when the command fails.
QString sqlite3(const QString& path, const QString& sql, const QStringList& options = {});
// The rows of a query as objects with the column names as keys.
QJsonArray sqlite3Rows(const QString& path, const QString& sql);
// Everything in the file, as text: two snapshots compare equal when nothing was written.
QString sqlite3Dump(const QString& path);

QJsonObject parseObject(const QString& json);
QJsonArray parseArray(const QString& json);

// The message of the AppError a future ends with; empty when it succeeds.
template <typename T> QString failureOf(QFuture<T> future)
{
    try {
        waitFor(std::move(future));
    } catch (const AppError& error) {
        return error.message();
    }
    return {};
}
