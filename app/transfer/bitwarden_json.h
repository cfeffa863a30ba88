#pragma once

#include "transfer/foreign_login.h"

#include <QByteArray>
#include <QString>

#include <vector>

// Bitwarden's unencrypted JSON export: {"encrypted": false, "folders": [...], "items": [...]}.
// Each item becomes one ForeignLogin, in file order; items that are no login, and items whose
// fields have the wrong kinds of values, come back with a skip reason so that their numbers stay.
namespace BitwardenJson {

struct Contents
{
    std::vector<ForeignLogin> items;
    // Set when the file as a whole cannot be read (no valid JSON, an encrypted export, no list of
    // items): the message for the user, and `items` is empty.
    QString refusal;
};

Contents read(const QByteArray& json);

} // namespace BitwardenJson
