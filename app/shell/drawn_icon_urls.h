#pragma once

#include "shell/theme.h"

#include <QColor>
#include <QString>

// Style sheets take images only by file name. These names are of no file: an icon engine of this
// program, registered for their suffix, draws the icon they name in the colour they name, crisp at
// any pixel ratio, with nothing written to disk.
namespace DrawnIconUrls {

// Makes the names below load as drawn icons in this process. Safe to call again.
void registerEngine();

// The name to give a style sheet's url() for `icon` in `colour`.
QString urlFor(Theme::Icon icon, const QColor& colour);

} // namespace DrawnIconUrls
