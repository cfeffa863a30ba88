#pragma once

#include <QMetaType>
#include <QString>

// The record of the key a vault's fields are encrypted under, kept in the vault file beside them:
// the salt and verification hash (base64, as the preferences and the cloud hold them), the key
// generation (1 for the vault's first key, one more at each change of the master password), and
// the cloud token encrypted under the key (empty: none).
struct KeyRecord
{
    QString salt;
    QString hash;
    qint64 generation = 1;
    QString apiToken;

    friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// Where a page of re-encrypted records ends: categories come first, then entries, each by id.
struct RekeyCursor
{
    bool entries = false;
    qint64 afterId = 0;
};

Q_DECLARE_METATYPE(KeyRecord)
