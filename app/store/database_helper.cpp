#include "store/database_helper.h"

#include "utils/errors.h"

#include <QDir>

// Placeholder until the store lands: every operation fails.
struct DatabaseHelper::Private
{
    QString folder;
};

namespace {
template<typename T>
QFuture<T> notReady()
{
    return QtFuture::makeExceptionalFuture<T>(AppError(QStringLiteral("base de datos no disponible")));
}
} // namespace

DatabaseHelper::DatabaseHelper(QString databaseFolder) : d(std::make_unique<Private>()) { d->folder = std::move(databaseFolder); }
DatabaseHelper::~DatabaseHelper() = default;
QString DatabaseHelper::databasePath() const { return QDir(d->folder).filePath(QStringLiteral("passwords.db")); }
QFuture<void> DatabaseHelper::open() { return notReady<void>(); }
QFuture<qint64> DatabaseHelper::addPassword(QVariantMap, VaultKey) { return notReady<qint64>(); }
QFuture<int> DatabaseHelper::updatePassword(qint64, QVariantMap, VaultKey) { return notReady<int>(); }
QFuture<int> DatabaseHelper::deletePassword(qint64) { return notReady<int>(); }
QFuture<RecordList> DatabaseHelper::getAllPasswords() { return notReady<RecordList>(); }
QFuture<qint64> DatabaseHelper::addCategory(QString, VaultKey) { return notReady<qint64>(); }
QFuture<int> DatabaseHelper::updateCategory(qint64, QString, VaultKey) { return notReady<int>(); }
QFuture<int> DatabaseHelper::deleteCategory(qint64) { return notReady<int>(); }
QFuture<RecordList> DatabaseHelper::getAllCategories() { return notReady<RecordList>(); }
QFuture<QList<OrderedJson>> DatabaseHelper::getPasswordChangesSince(QString) { return notReady<QList<OrderedJson>>(); }
QFuture<QList<OrderedJson>> DatabaseHelper::getCategoryChangesSince(QString) { return notReady<QList<OrderedJson>>(); }
QFuture<void> DatabaseHelper::applyServerChanges(QJsonArray, QJsonArray) { return notReady<void>(); }
QFuture<void> DatabaseHelper::closeAndDeleteDatabase() { return notReady<void>(); }
