#pragma once

#include "context/app_context.h"

#include <QString>
#include <QUrl>

// What the program runs on outside tests: the real services of this system and the folders and
// address this build was configured with.
namespace SystemServices {

// The real services of this system except the file dialogs (those need widgets; the shell
// supplies them).
AppContext::Services create();

// The build's settings: API base URL and extra CA certificate.
QUrl apiBaseUrl();
QString apiCaCertificatePath();
// The per-user data folder: the vault's folder, and so what one profile of the program is.
QString dataFolder();
// The per-user folder for the vault database (…/databases).
QString databaseFolder();

} // namespace SystemServices
