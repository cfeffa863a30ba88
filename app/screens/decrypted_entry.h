#pragma once

#include "store/database_helper.h"

#include <QString>

// One entry of the home list: the record with its five texts decrypted, and the lower-cased
// site and user name that sorting and searching compare (computed once per load, so a search
// keystroke costs no case mapping).
struct DecryptedEntry
{
    Record values;
    QString siteKey;
    QString usernameKey;
};
