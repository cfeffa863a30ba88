#pragma once

#include "api_handler.h"
#include "vault_http_server.h"

#include <QProcessEnvironment>
#include <QString>

class QCommandLineParser;

// The server's settings, from command-line options with environment variables as defaults
// (an option wins over its variable). There are no built-in secrets: the TLS key and the
// database password come from files, the environment or the database URL.
struct ServerConfig
{
    QString database;
    VaultHttpServer::Settings http;
    ApiHandler::Settings api;
    bool logRequests = true;

    // --db, for every command.
    static void addDatabaseOption(QCommandLineParser& parser);
    static QString databaseText(const QCommandLineParser& parser, const QProcessEnvironment& environment);
    // The options of `serve`.
    static void addServeOptions(QCommandLineParser& parser);
    // Throws AppError for a value it cannot use.
    static ServerConfig forServe(const QCommandLineParser& parser, const QProcessEnvironment& environment);

    // An SQLite file in the user's data folder.
    static QString defaultDatabasePath();
};
