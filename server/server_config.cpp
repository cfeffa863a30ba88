/*
 * Turns command-line options and environment variables into the settings of the server. Each
 * option that takes a value is described once by a constant, which both registers it with the
 * parser and finds its value later: the option if given, else the variable, else a default. The
 * add functions have to run before the arguments are parsed, and forServe() after that. A text
 * that cannot be used throws an AppError that names the setting, so a typing error stops the start
 * and does not silently become a default.
 */
#include "server_config.h"

#include "protocol/errors.h"

#include <QCommandLineParser>
#include <QDir>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace {

// Ties an option to its environment variable and its help text, so that registering and reading
// use the same names. The texts are read as Latin-1.
struct Option
{
    const char* name;
    const char* variable;
    // Must not be empty: Qt treats an option without a value name as a plain switch that takes no
    // value.
    const char* valueName;
    const char* description;
};

const Option kDatabase{"db", "VZ_SERVER_DB", "path-or-url",
                       "SQLite file, or postgresql://user@host:port/name for PostgreSQL (default: an SQLite file "
                       "in the user's data folder)"};
const Option kListen{"listen", "VZ_SERVER_LISTEN", "address:port", "Where to listen (default 127.0.0.1:8443)"};
const Option kCertificate{"cert", "VZ_SERVER_CERT", "file", "TLS certificate chain (PEM)"};
const Option kKey{"key", "VZ_SERVER_KEY", "file",
                  "TLS private key (PEM); a passphrase, if any, comes from VZ_SERVER_KEY_PASSPHRASE"};
// The default in this text is for the reader alone. The one in force is the initial value in
// ApiHandler::Settings, which forServe() falls back on, so a change there needs a change here. The
// same holds for the other limits below.
const Option kMaxBody{"max-body", "VZ_SERVER_MAX_BODY", "bytes", "Largest request body accepted (default 33554432)"};
// This default depends on the database, so it is not applied in this file: forServe() leaves 0,
// and serve() picks the number.
const Option kWorkers{"workers", "VZ_SERVER_WORKERS", "count",
                      "Worker threads, each with a database connection (default 4 on SQLite; on PostgreSQL twice the "
                      "processors, from 4 to 16)"};
const Option kFailureAllowance{"auth-failure-allowance", "VZ_SERVER_AUTH_FAILURE_ALLOWANCE", "count",
                               "Failed authentications an address may make in 15 minutes before it is slowed "
                               "down (default 10)"};
const Option kFailureDelay{"auth-failure-delay", "VZ_SERVER_AUTH_FAILURE_DELAY", "milliseconds",
                           "Lockout after the first failure beyond the allowance, doubled per further failure up "
                           "to 5 minutes (default 1000)"};
const Option kConnectionsPerAddress{"max-connections-per-address", "VZ_SERVER_MAX_CONNECTIONS_PER_ADDRESS", "count",
                                    "Open connections one client address may hold; 0 for no cap (default 64)"};
// 134217728 bytes is room for four bodies of the default largest size, 33554432.
const Option kBodiesInFlight{"max-bodies-in-flight", "VZ_SERVER_MAX_BODIES_IN_FLIGHT", "bytes",
                             "Request bodies held at once across all connections; a request beyond it is "
                             "answered 503 from its headers (default 134217728)"};
const Option kClientHeader{"client-address-header", "VZ_SERVER_CLIENT_ADDRESS_HEADER", "name",
                           "Header in which a reverse proxy on this machine names the client, such as "
                           "X-Forwarded-For (default: none)"};

// Adds the variable's name to the description, so the help ends in, for example,
// "[$VZ_SERVER_LISTEN]".
void add(QCommandLineParser& parser, const Option& option)
{
    parser.addOption(QCommandLineOption(QString::fromLatin1(option.name),
                                        QString::fromLatin1(option.description) + u" [$"_s +
                                            QString::fromLatin1(option.variable) + u']',
                                        QString::fromLatin1(option.valueName)));
}

QString value(const QCommandLineParser& parser, const QProcessEnvironment& environment, const Option& option)
{
    const QString name = QString::fromLatin1(option.name);
    // Asks whether the option was given, not whether it has text: `--cert ""` hides VZ_SERVER_CERT
    // and yields an empty value, which callers treat as not set.
    if (parser.isSet(name))
        return parser.value(name);
    return environment.value(QString::fromLatin1(option.variable));
}

// Reads a whole number, with the fallback for empty text. The fallback is not held against the
// minimum, which lets the worker count use 0 for "not set" while a typed 0 is refused.
qint64 number(const QString& text, const Option& option, qint64 fallback, qint64 minimum)
{
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const qint64 parsed = text.toLongLong(&ok);
    // The conversion fails for trailing characters and for numbers beyond 64 bits as well, so
    // "32M" is an error and not 32.
    if (!ok || parsed < minimum)
        throw AppError(u"--%1 needs a whole number of at least %2"_s.arg(QLatin1StringView(option.name)).arg(minimum));
    return parsed;
}

void parseListen(const QString& text, VaultHttpServer::Settings& http)
{
    if (text.isEmpty())
        return;
    // The last colon separates the port, because an IPv6 address contains colons itself:
    // "[::1]:8443" splits into "[::1]" and "8443", and the brackets are then taken off.
    const qsizetype colon = text.lastIndexOf(u':');
    QString host = colon < 0 ? QString() : text.left(colon);
    const QString port = colon < 0 ? text : text.mid(colon + 1);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint parsedPort = port.toUInt(&ok);
    // toUInt() accepts far larger numbers, so without the upper bound the cast below would wrap:
    // 65537 would become port 1.
    if (!ok || parsedPort > 65535)
        throw AppError(u"--listen needs address:port, not \"%1\""_s.arg(text));
    http.port = quint16(parsedPort);
    if (!host.isEmpty()) {
        // setAddress() reads numeric addresses and resolves no names. This one name is translated
        // by hand; another host name ends in the error below.
        if (host == u"localhost"_s)
            host = u"127.0.0.1"_s;
        if (!http.address.setAddress(host))
            throw AppError(u"--listen: \"%1\" is not an IP address"_s.arg(host));
    }
}

} // namespace

void ServerConfig::addDatabaseOption(QCommandLineParser& parser)
{
    add(parser, kDatabase);
}

// Used by each command to open its database, and again by forServe(); both pass the same parser
// and environment and so get the same text.
QString ServerConfig::databaseText(const QCommandLineParser& parser, const QProcessEnvironment& environment)
{
    const QString text = value(parser, environment, kDatabase);
    return text.isEmpty() ? defaultDatabasePath() : text;
}

// Each option that forServe() reads has to be in this list, apart from --db: run() registers that
// for all commands, and Qt refuses a name that is added twice.
void ServerConfig::addServeOptions(QCommandLineParser& parser)
{
    for (const Option* option : {&kListen, &kCertificate, &kKey, &kMaxBody, &kBodiesInFlight, &kWorkers,
                                 &kConnectionsPerAddress, &kFailureAllowance, &kFailureDelay, &kClientHeader})
        add(parser, *option);
    // A switch without a value, so it does not fit Option, and forServe() reads it and its
    // variable separately.
    parser.addOption(QCommandLineOption(u"quiet"_s, u"Log no line per request [$VZ_SERVER_QUIET=1]"_s));
}

ServerConfig ServerConfig::forServe(const QCommandLineParser& parser, const QProcessEnvironment& environment)
{
    // Starts with the defaults of the nested settings, which serve below as the fallbacks for
    // whatever is not given.
    ServerConfig config;
    config.database = databaseText(parser, environment);
    parseListen(value(parser, environment, kListen), config.http);
    config.http.certificatePath = value(parser, environment, kCertificate);
    config.http.keyPath = value(parser, environment, kKey);
    // Comes from the environment alone; as an option it would show in the system's process list.
    config.http.keyPassphrase = environment.value(u"VZ_SERVER_KEY_PASSPHRASE"_s).toUtf8();
    config.http.workers = int(number(value(parser, environment, kWorkers), kWorkers, 0, 1));
    config.http.clientAddressHeader = value(parser, environment, kClientHeader).toLatin1();
    // Has to be set before the limit on all bodies together, which uses it as its minimum and may
    // raise its default to it. With --max-body 268435456 and no --max-bodies-in-flight, a default
    // of 134217728 becomes 268435456; typing 134217728 for it is refused.
    config.api.maxBodyBytes = number(value(parser, environment, kMaxBody), kMaxBody, config.api.maxBodyBytes, 1024);
    config.http.connectionsPerAddress = int(number(value(parser, environment, kConnectionsPerAddress),
                                                   kConnectionsPerAddress, config.http.connectionsPerAddress, 0));
    // A body larger than all bodies together may be could never be taken in.
    config.http.maxBodiesInFlight =
        number(value(parser, environment, kBodiesInFlight), kBodiesInFlight,
               std::max(config.http.maxBodiesInFlight, config.api.maxBodyBytes), config.api.maxBodyBytes);
    config.api.guard.failureAllowance = int(
        number(value(parser, environment, kFailureAllowance), kFailureAllowance, config.api.guard.failureAllowance, 0));
    // At least 1, because the lockout grows by doubling and 0 would stay 0.
    config.api.guard.failureDelay = std::chrono::milliseconds(
        number(value(parser, environment, kFailureDelay), kFailureDelay, config.api.guard.failureDelay.count(), 1));
    // Checked strictly, so that a value such as "yes" is reported and does not leave logging on
    // unnoticed.
    const QString quiet = environment.value(u"VZ_SERVER_QUIET"_s);
    if (!quiet.isEmpty() && quiet != u"0"_s && quiet != u"1"_s)
        throw AppError(u"VZ_SERVER_QUIET needs 1 (no line per request), 0 or nothing, not \"%1\""_s.arg(quiet));
    // Either source silences the log. No option switches the lines back on when the variable is 1,
    // unlike the other settings, where the command line wins.
    config.logRequests = !parser.isSet(u"quiet"_s) && quiet != u"1"_s;
    return config;
}

// Gives a path without creating anything. Qt derives the folder from the current user and the
// application's name, so an administrative command run as another user than the server looks at a
// different file unless --db names the right one.
QString ServerConfig::defaultDatabasePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(u"server.db"_s);
}
