/*
 * Gives the store tests a second view of the database file by running the sqlite3 command as a
 * separate process, and parses JSON for them. SQL goes in through standard input and the trimmed
 * output comes back as text or rows. A failed command or JSON of the wrong kind throws.
 */
#include "store_test_util.h"

#include <QJsonDocument>
#include <QProcess>

#include <stdexcept>

QString sqlite3(const QString& path, const QString& sql, const QStringList& options)
{
    QProcess process;
    process.start(QStringLiteral("sqlite3"),
                  QStringList{QStringLiteral("-batch"), QStringLiteral("-bail")} + options + QStringList{path});
    process.write(sql.toUtf8());
    // The command reads SQL until its input ends; left open, it would wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("sqlite3 failed: " + process.readAllStandardError().toStdString());
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QJsonArray sqlite3Rows(const QString& path, const QString& sql)
{
    const QString out = sqlite3(path, sql, {QStringLiteral("-json")});
    // With -json a query without rows prints nothing, which is not valid JSON.
    return out.isEmpty() ? QJsonArray() : QJsonDocument::fromJson(out.toUtf8()).array();
}

QString sqlite3Dump(const QString& path)
{
    return sqlite3(path, QStringLiteral(".dump"));
}

QJsonObject parseObject(const QString& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (!document.isObject())
        throw std::runtime_error("bad test JSON: " + json.toStdString());
    return document.object();
}

QJsonArray parseArray(const QString& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (!document.isArray())
        throw std::runtime_error("bad test JSON: " + json.toStdString());
    return document.array();
}
