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
    QByteArray payload;
};

// Checks the change records a device sends and rewrites them into the form the devices' merge
// takes: an entry with the keys of an entry record in order, a category with its columns but
// without the sender's local "id"; "is_deleted" a JSON boolean in both (the merge takes only
// true as deleted, while devices send categories with 0 or 1). Keys the devices' tables do not
// have are dropped. A record that a device could not store makes the whole request invalid.
class ChangeRecordCodec
{
public:
    // Throws RequestRefused (1001) naming the record and the key at fault.
    static ChangeRecord readEntry(const QJsonValue& value, qsizetype index);
    static ChangeRecord readCategory(const QJsonValue& value, qsizetype index);
};
