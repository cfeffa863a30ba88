/*
 * Looks up the first argument in a table of commands, builds a parser with that command's options,
 * and checks the arguments. It then opens and migrates the database and hands both to the
 * command's function. Those functions do their writes through AccountStore inside one transaction
 * and print after it has ended, so a change that was rolled back is not announced. Failures travel
 * as exceptions up to run(), which prints them and turns them into the exit code. `serve` differs
 * in that it stays in the Qt event loop until a shutdown signal, and so needs an application
 * object made by the caller.
 */
#include "server_commands.h"

#include "account_store.h"
#include "api_handler.h"
#include "database_location.h"
#include "protocol/clock.h"
#include "protocol/errors.h"
#include "protocol/random_source.h"
#include "protocol/timestamps.h"
#include "request_log.h"
#include "server_config.h"
#include "server_database.h"
#include "shutdown_signal.h"
#include "vault_http_server.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// Flushes after each line because stdout is buffered in blocks when it goes to a pipe or a file; a
// reader there gets the line at once. Text leaves as UTF-8 whatever the locale is.
void out(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The counterpart for errors and for usage shown after a mistake, so that a script reading stdout
// gets results alone.
void err(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// A text a device chose, made safe for one tab-separated line.
QString field(const QString& text)
{
    QString shown = text;
    for (QChar& c : shown) {
        // This category includes tab and line break, the two characters that would shift columns
        // or split a row. A device named "My\tPC" is listed as "My?PC".
        if (c.category() == QChar::Other_Control)
            c = u'?';
    }
    return shown;
}

// Zero stands for a time that was not recorded, such as the last sync of a device that has not
// synced yet.
QString when(qint64 microseconds)
{
    return microseconds == 0 ? u"never"_s : formatUtcTimestamp(microseconds);
}

// One row of the command table. `run` is called with arguments already parsed and checked and a
// database already migrated; what it returns becomes the exit code of the process.
struct Command
{
    // An empty text means that the command takes no argument. With anything else run() demands
    // exactly one, since it looks at the first character alone and does not count the names given
    // here.
    const char* arguments; // positional arguments, for the help text
    const char* description;
    // Makes run() register the options of ServerConfig::addServeOptions(), which serve() reads
    // later.
    bool serves;
    std::function<int(const QCommandLineParser&, ServerDatabase&)> run;
    QList<QCommandLineOption> options = {}; // besides --db
};

// Shared by the command table, which registers it, and revokeDevice(), which asks whether it was
// given, so the two cannot disagree about its name.
const QCommandLineOption
    kRotateTokenOption(u"rotate-token"_s,
                       u"Also give the device's account a new API token, printed once (the old one stops working)"_s);

// Turns a missing account into an AppError that run() prints before ending with 1, so callers can
// use the result without a check.
Account requireAccount(DbConnection& db, const QString& name)
{
    const std::optional<Account> account = AccountStore::accountByName(db, name);
    if (!account)
        throw AppError(u"there is no account named \"%1\""_s.arg(name));
    return *account;
}

void printToken(const ApiToken::Issued& token)
{
    out(u"API token (shown only this once; paste it into the program's cloud settings):"_s);
    out(token.text);
}

// The token leaves the transaction as its return value and is printed afterwards. If the creation
// fails, the exception passes both lines of output, and no token is shown for an account that does
// not exist.
int createAccount(const QCommandLineParser& parser, ServerDatabase& database)
{
    // Position 0 holds the command's own name, so the argument is at 1. Spaces around the name are
    // dropped before it is stored: " anna " creates "anna".
    const QString name = parser.positionalArguments().value(1).trimmed();
    DbConnection& db = database.connection();
    const ApiToken::Issued token = db.inTransaction(DbConnection::TransactionKind::Write, [&] {
        return AccountStore::createAccount(db, name, systemRandom(), systemClock().nowMicrosecondsSinceEpoch());
    });
    out(u"Account \"%1\" created."_s.arg(name));
    printToken(token);
    return 0;
}

// As with creation, the new token is printed after the transaction; a failed rotation ends in the
// exception, without telling the user that the old token has stopped working.
int rotateToken(const QCommandLineParser& parser, ServerDatabase& database)
{
    const QString name = parser.positionalArguments().value(1);
    DbConnection& db = database.connection();
    const ApiToken::Issued token = db.inTransaction(
        DbConnection::TransactionKind::Write, [&] { return AccountStore::rotateToken(db, name, systemRandom()); });
    out(u"New token for \"%1\"; the old one no longer works, so connect every device again with this one."_s.arg(name));
    printToken(token);
    return 0;
}

// Prints a header and one tab-separated row per account. The column order is the same in both
// texts, so a new column has to go into each of them. A database without accounts gives the header
// alone.
int listAccounts(const QCommandLineParser&, ServerDatabase& database)
{
    DbConnection& db = database.connection();
    out(u"name\tdevices\tvault\tcreated\tkey_generation"_s);
    for (const AccountSummary& account : AccountStore::accounts(db))
        out(u"%1\t%2\t%3\t%4\t%5"_s.arg(field(account.name))
                .arg(account.devices)
                .arg(account.hasVault ? u"yes"_s : u"not yet"_s, when(account.createdUs))
                .arg(account.keyGeneration));
    return 0;
}

// The account is looked up before the header is printed, so an unknown name gives an error and no
// half a table.
int listDevices(const QCommandLineParser& parser, ServerDatabase& database)
{
    DbConnection& db = database.connection();
    const Account account = requireAccount(db, parser.positionalArguments().value(1));
    out(u"device_id\tname\tos\tregistered\tlast_sync\tstatus"_s);
    // All six values go in with a single arg() call, which does not search inserted text for
    // markers again: a device named "%4" is listed as that and does not swallow the registration
    // time. The texts that come from the device pass through field() first.
    for (const Device& device : AccountStore::devicesOf(db, account.id))
        out(u"%1\t%2\t%3\t%4\t%5\t%6"_s.arg(field(device.deviceId), field(device.name), field(device.os),
                                            when(device.registeredUs), when(device.lastSeenUs),
                                            device.isRevoked() ? u"revoked " + when(device.revokedUs) : u"active"_s));
    return 0;
}

// Shuts a device out and, on request, replaces its account's token. The transaction gives back the
// account's name for the messages, while a new token comes out through the captured `token`, which
// stays empty without the option.
int revokeDevice(const QCommandLineParser& parser, ServerDatabase& database)
{
    const QString deviceId = parser.positionalArguments().value(1);
    const bool rotate = parser.isSet(kRotateTokenOption);
    DbConnection& db = database.connection();
    // Revoked and rotated in one transaction: there is no moment when the device is revoked but
    // the token it knew still opens the account to a new device.
    std::optional<ApiToken::Issued> token;
    const QString account = db.inTransaction(DbConnection::TransactionKind::Write, [&] {
        // Looked up first for the error message and for the account's id, which the steps below
        // need. Throwing inside the transaction leaves the database as it was.
        const std::optional<Device> device = AccountStore::device(db, deviceId);
        if (!device)
            throw AppError(u"there is no device \"%1\""_s.arg(deviceId));
        AccountStore::revokeDevice(db, deviceId, systemClock().nowMicrosecondsSinceEpoch());
        // The device refers to its account by id, but rotateToken() takes a name. The name is read
        // even without a rotation, because the advice printed below uses it.
        const QString name = AccountStore::lockAccount(db, device->accountId).name;
        if (rotate)
            token = AccountStore::rotateToken(db, name, systemRandom());
        return name;
    });
    out(u"Device \"%1\" revoked: it erases its local data at its next contact. Forget it afterwards to let it "
        "register again."_s.arg(deviceId));
    if (!token) {
        // Revoking shuts out the device, not the token: whoever copied the token from it can still
        // register a device of their own and download the whole vault.
        out(u"The API token of \"%1\" still works, also to register new devices. Unless you are sure nobody copied "
            "it from this device, rotate it now (revoke-device %2 --rotate-token, or rotate-token %1) and connect "
            "the devices that stay with the new token."_s.arg(account, deviceId));
        return 0;
    }
    out(u"New token for \"%1\"; the old one no longer works, so connect every device that stays with this one."_s.arg(
        account));
    printToken(*token);
    return 0;
}

// The result is checked after the transaction: when no device matched there is nothing to undo,
// and the exception only serves to report it and to end with 1.
int forgetDevice(const QCommandLineParser& parser, ServerDatabase& database)
{
    const QString deviceId = parser.positionalArguments().value(1);
    DbConnection& db = database.connection();
    const bool found = db.inTransaction(DbConnection::TransactionKind::Write,
                                        [&] { return AccountStore::forgetDevice(db, deviceId); });
    if (!found)
        throw AppError(u"there is no device \"%1\""_s.arg(deviceId));
    out(u"Device \"%1\" forgotten: it may register again."_s.arg(deviceId));
    return 0;
}

// A libpq connection string for pg_dump: the password travels in its environment instead.
QString connectionString(const DatabaseLocation& location)
{
    // Backslashes are doubled before quotes are escaped. In the other order, the backslash put
    // before a quote would be doubled too, and the quote would end the value early. For example,
    // a'b\c becomes 'a\'b\\c'.
    const auto quoted = [](QString value) {
        value.replace(u'\\', u"\\\\"_s).replace(u'\'', u"\\'"_s);
        return u"'%1'"_s.arg(value);
    };
    QStringList parts;
    // Parts that are not set are left out, not passed empty, so that libpq applies its own
    // defaults for them.
    if (!location.host().isEmpty())
        parts << u"host="_s + quoted(location.host());
    if (location.port() > 0)
        parts << u"port=%1"_s.arg(location.port());
    parts << u"dbname="_s + quoted(location.databaseName());
    if (!location.userName().isEmpty())
        parts << u"user="_s + quoted(location.userName());
    // Qt separates connection options with semicolons, libpq with spaces:
    // "sslmode=require;connect_timeout=5" becomes "sslmode='require' connect_timeout='5'". The
    // split is at the first equals sign, so a value may contain more of them.
    for (const QString& option : location.connectOptions().split(u';', Qt::SkipEmptyParts)) {
        const qsizetype equals = option.indexOf(u'=');
        parts << u"%1=%2"_s.arg(option.left(equals), quoted(option.mid(equals + 1)));
    }
    return parts.join(u' ');
}

// Creates an empty private file, lets SQLite or pg_dump fill it, and removes it again if that
// fails, so that a partial copy is not left to be taken for a backup.
int backup(const QCommandLineParser& parser, ServerDatabase& database)
{
    const QString target = QFileInfo(parser.positionalArguments().value(1)).absoluteFilePath();
    // Refusing an existing file protects older backups twice: from being overwritten, and from the
    // removal in the catch block below.
    if (QFileInfo::exists(target))
        throw AppError(u"%1 exists already; choose a new file"_s.arg(target));
    {
        // The copy holds what the database holds: readable by its owner only, from the start.
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            throw AppError(u"cannot create %1: %2"_s.arg(target, file.errorString()));
    }
    // The file is closed by now but still empty, which both ways of copying accept: VACUUM INTO
    // takes a file that is missing or empty, and pg_dump writes over it. Since neither makes a new
    // file, the permissions set above stay.
    const DatabaseLocation& location = database.location();
    try {
        if (location.driver() == DatabaseLocation::Driver::Sqlite) {
            // SQLite refuses VACUUM inside a transaction, so this must not be wrapped in
            // inTransaction() like the other commands' writes.
            database.connection().run(u"VACUUM INTO ?"_s, {target});
        } else {
            // Looked up beforehand so that a missing program gets a message of its own, apart from
            // a dump that failed.
            const QString pgDump = QStandardPaths::findExecutable(u"pg_dump"_s);
            if (pgDump.isEmpty())
                throw AppError(u"pg_dump is not installed"_s);
            QProcess dump;
            // Starts from the server's own environment, so that PATH and any libpq variables still
            // reach pg_dump. The password is added here because command-line arguments can be seen
            // in the system's process list.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            if (!location.password().isEmpty())
                environment.insert(u"PGPASSWORD"_s, location.password());
            dump.setProcessEnvironment(environment);
            // The messages of pg_dump go straight to this process's standard error, which is why
            // the exception below can do without the details.
            dump.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            dump.start(pgDump,
                       {u"--format=custom"_s, u"--file="_s + target, u"--dbname="_s + connectionString(location)});
            // -1 waits without a limit; the default of 30 seconds would cut off the dump of a
            // large database. A program that did not start, one that crashed and one that reported
            // an error all count as failed, and the exit code means something only after a normal
            // exit.
            if (!dump.waitForFinished(-1) || dump.exitStatus() != QProcess::NormalExit || dump.exitCode() != 0)
                throw AppError(u"pg_dump failed"_s);
        }
    } catch (...) {
        // The file is removed before the exception goes on to run(), which reports it.
        QFile::remove(target);
        throw;
    }
    out(u"Backup written to %1"_s.arg(target));
    return 0;
}

// Sets up the server, then blocks in the event loop until the stop signal. The locals are
// destroyed in reverse order: the signal handling, which refers to the server, goes first, and the
// server goes before the handler and the log it was given.
int serve(const QCommandLineParser& parser, ServerDatabase& database)
{
    // Unusable settings throw here, before anything listens. A worker count of 0 means that none
    // was given, and it is settled below by the kind of database: on PostgreSQL 1 processor gives
    // 4 workers, 6 give 12 and 32 give 16.
    ServerConfig config = ServerConfig::forServe(parser, QProcessEnvironment::systemEnvironment());
    // PostgreSQL: two connections per processor. With more, requests of one account wait on each
    // other's row lock inside the database, which then works harder per request and serves fewer.
    // At most 16, well inside the database's default of 100 connections, also with a few servers.
    if (config.http.workers == 0)
        config.http.workers = database.location().driver() == DatabaseLocation::Driver::Postgres
                                  ? std::clamp(2 * QThread::idealThreadCount(), 4, 16)
                                  : 4;
    // Standard error: under systemd, the journal.
    RequestLog log(stderr, config.logRequests);
    ApiHandler handler(database, config.api, systemClock());
    VaultHttpServer server(handler, log, config.http);
    const QUrl url = server.listen();
    log.note(
        u"vazuzizadaz-server listening on %1 (database: %2)"_s.arg(url.toString(), database.location().describe()));
    // Stopping leaves the event loop, so exec() returns and the normal cleanup runs. Reloading
    // calls into the running server and leaves the loop alone.
    ShutdownSignal processSignals([] { QCoreApplication::quit(); }, [&server] { server.reloadTls(); });
    const int code = QCoreApplication::exec();
    log.note(u"vazuzizadaz-server stopped"_s);
    return code;
}

// Built at the first call and kept for the life of the process, so run() may hold a reference to
// an entry. A new command needs just an entry here: dispatch, options and help all read this
// table. The map sorts by name, which is also the order in the help.
const std::map<QString, Command>& commands()
{
    static const std::map<QString, Command> table{
        {u"serve"_s,
         {"", "Run the server (SIGHUP reads the TLS certificate and key again without closing connections)", true,
          serve}},
        {u"create-account"_s, {"<name>", "Create an account and print its API token once", false, createAccount}},
        {u"rotate-token"_s,
         {"<name>", "Give an account a new API token (the old one stops working)", false, rotateToken}},
        {u"list-accounts"_s, {"", "List the accounts", false, listAccounts}},
        {u"list-devices"_s, {"<name>", "List an account's devices", false, listDevices}},
        {u"revoke-device"_s,
         {"<device-id>",
          "Revoke a device: it erases its local data at its next contact (--rotate-token: and give its account a new "
          "API token)",
          false,
          revokeDevice,
          {kRotateTokenOption}}},
        {u"forget-device"_s,
         {"<device-id>", "Forget a (revoked) device so that it can register again", false, forgetDevice}},
        {u"backup"_s, {"<file>", "Write a consistent copy of the database to a new file", false, backup}},
    };
    return table;
}

QString usage()
{
    QString text = u"Usage: vazuzizadaz-server <command> [options]\n\nCommands:\n"_s;
    for (const auto& [name, command] : commands())
        text += u"  %1 %2\n      %3\n"_s.arg(name, QLatin1StringView(command.arguments),
                                             QLatin1StringView(command.description));
    text += u"\n`vazuzizadaz-server <command> --help` lists the command's options."_s;
    return text;
}

} // namespace

// Dispatches in stages: an unknown command, a parse error or a wrong argument count gives 2 before
// any database is touched, and an exception after that gives 1.
int ServerCommands::run(const QStringList& arguments)
{
    // Empty when no command was given; no entry matches that, so the usage text goes to standard
    // error with exit code 2. Asking for help prints the same text to standard output and ends
    // with 0.
    const QString name = arguments.value(1);
    const auto found = commands().find(name);
    if (found == commands().end()) {
        const bool asked = name == u"help"_s || name == u"--help"_s || name == u"-h"_s;
        (asked ? out : err)(usage());
        return asked ? 0 : 2;
    }
    const Command& command = found->second;

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(command.description));
    parser.addHelpOption();
    ServerConfig::addDatabaseOption(parser);
    if (command.serves)
        ServerConfig::addServeOptions(parser);
    for (const QCommandLineOption& option : command.options)
        parser.addOption(option);
    // Serves the help text alone; the parser does not enforce positional arguments, so they are
    // counted below.
    if (*command.arguments)
        parser.addPositionalArgument(QString::fromLatin1(command.arguments), QString());
    // parse() reports a problem back, whereas process() would print it and end the program itself,
    // without the exit codes promised here.
    if (!parser.parse(arguments)) {
        err(parser.errorText());
        return 2;
    }
    // Comes before the argument count, so that `create-account --help` works without a name.
    if (parser.isSet(u"help"_s)) {
        out(parser.helpText());
        return 0;
    }
    // The command's own name counts as a positional argument. `revoke-device abc` has the two it
    // needs, while `serve abc` has two where one is wanted and is refused. An empty argument, as a
    // script passes from an unset variable in quotes, is refused as well.
    const int wanted = *command.arguments ? 2 : 1;
    if (parser.positionalArguments().size() != wanted ||
        (wanted == 2 && parser.positionalArguments().at(1).isEmpty())) {
        err(u"Usage: vazuzizadaz-server %1 %2"_s.arg(name, QLatin1StringView(command.arguments)));
        return 2;
    }

    try {
        ServerDatabase database(
            DatabaseLocation::parse(ServerConfig::databaseText(parser, QProcessEnvironment::systemEnvironment())));
        // Runs for each command, not just `serve`, so the functions can rely on the current
        // tables. It also means that a plain listing upgrades an older database.
        database.migrate();
        return command.run(parser, database);
    } catch (const std::exception& error) {
        err(u"vazuzizadaz-server: "_s + QString::fromUtf8(error.what()));
        return 1;
    }
}
