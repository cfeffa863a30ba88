#include "database_location.h"

#include "protocol/errors.h"

#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

using namespace Qt::StringLiterals;

DatabaseLocation DatabaseLocation::parse(const QString& text)
{
    DatabaseLocation location;
    if (!text.startsWith(u"postgresql://"_s) && !text.startsWith(u"postgres://"_s)) {
        if (text.trimmed().isEmpty())
            throw AppError(u"the database path is empty"_s);
        location.m_sqlitePath = QFileInfo(text).absoluteFilePath();
        return location;
    }

    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        throw AppError(u"not a valid PostgreSQL URL: %1"_s.arg(url.errorString()));
    location.m_driver = Driver::Postgres;
    location.m_host = url.host();
    location.m_port = url.port(-1);
    location.m_userName = url.userName(QUrl::FullyDecoded);
    location.m_password = url.password(QUrl::FullyDecoded);
    location.m_databaseName = url.path(QUrl::FullyDecoded).mid(1);
    if (location.m_databaseName.isEmpty())
        throw AppError(u"the PostgreSQL URL names no database"_s);

    QStringList options;
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto& [key, value] : items) {
        // A socket folder is given as host=/path, which the URL's authority cannot carry.
        if (key == u"host"_s && location.m_host.isEmpty()) {
            location.m_host = value;
            continue;
        }
        if (key.contains(u'=') || key.contains(u';') || value.contains(u';'))
            throw AppError(u"the PostgreSQL URL carries an option that cannot be passed on: %1"_s.arg(key));
        options.append(key + u'=' + value);
    }
    location.m_connectOptions = options.join(u';');
    return location;
}

QString DatabaseLocation::describe() const
{
    if (m_driver == Driver::Sqlite)
        return u"sqlite %1"_s.arg(m_sqlitePath);
    QString where = m_host.isEmpty() ? u"local socket"_s : m_host;
    if (m_port > 0)
        where += u":%1"_s.arg(m_port);
    return u"postgresql %1/%2%3"_s.arg(where, m_databaseName,
                                       m_userName.isEmpty() ? QString() : u" as %1"_s.arg(m_userName));
}
