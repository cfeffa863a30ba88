/*
 * Names the application, then hands its arguments to ServerCommands::run, whose result becomes the
 * exit status.
 */
#include "server_commands.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vazuzizadaz-server"));
    return ServerCommands::run(QCoreApplication::arguments());
}
