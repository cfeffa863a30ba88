/*
 * Asks the Secret Service over the session bus for the items matching a user and server pair, and
 * reports whether any are locked. The coroutine suspends until the reply or the timeout. A missing
 * bus, an error and an unexpected reply all give false, just like no locked match.
 */
#include "platform/keyring_locked_probe.h"

#include <QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>

#include <mutex>

QCoro::Task<bool> hasLockedKeyringEntry(QString service, QString key, std::chrono::milliseconds timeout)
{
    static std::once_flag registered;
    // QtDBus can only marshal this map type once it is registered; once_flag keeps that to one
    // time across threads.
    std::call_once(registered, [] { qDBusRegisterMetaType<QMap<QString, QString>>(); });

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    QDBusMessage search = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // The attributes QtKeychain files its entries under.
    search << QVariant::fromValue(
        QMap<QString, QString>{{QStringLiteral("user"), key}, {QStringLiteral("server"), service}});
    const QDBusPendingCall pending = bus.asyncCall(search, static_cast<int>(timeout.count()));
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        co_return false;
    // SearchItems returns two lists, unlocked items at index 0 and locked ones at 1.
    co_return !qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty();
}
