#pragma once

#include <QString>

// The full Unicode case folding of `text`: two texts that differ only in letter case fold to the same
// text, also where one letter stands for two ("STRASSE" and "straße") or a letter has several lower
// forms (Greek sigma: "ΟΔΟΣ" and "οδος"). For matching only; never shown.
QString foldCase(const QString& text);
