#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// A change record as the server keeps it: which row of which table, the time that decides
// between versions, and the record in the exact form that the devices' merge takes.
struct ChangeRecord
{
    enum class Kind { Entry = 0, Category = 1 };

    Kind kind = Kind::Entry;
    QString uuid;
    qint64 updatedUs = 0;
    bool deleted = false;
    // An entry whose "totp" is a text that is not empty: a one-time code secret, which a device of
    // the first protocol would drop when it wrote the entry back.
    bool holdsSecret = false;
    QByteArray payload;
};

// Checks the change records a device sends and rewrites them into the form the devices' merge
// takes: an entry with the keys of an entry record in order, a category with its columns but
// without the sender's local "id"; "is_deleted" a JSON boolean in both (the merge takes only
// true as deleted, while devices send categories with 0 or 1). Keys the devices' tables do not
// have are dropped. A record that a device could not store makes the whole request invalid.
//
// An entry's "totp" stays as it came: a text, null, or no key at all, which devices read as "keep
// the secret you hold" (a null would erase it).
class ChangeRecordCodec
{
public:
    // Throws RequestRefused (1001) naming the record and the key at fault.
    static ChangeRecord readEntry(const QJsonValue& value, qsizetype index);
    static ChangeRecord readCategory(const QJsonValue& value, qsizetype index);

    // A kept entry as a device of the first protocol can merge it: without "totp", a key its vault
    // has no column for. Such a device is only served while no kept entry holds a secret, so what
    // goes is a null or an empty text.
    static QByteArray withoutTotp(const QByteArray& entryPayload);
};
