#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <cstddef>

// Wiping secrets out of memory. Freed memory is not cleared by the allocator: a decrypted password
// that is merely released stays readable in the process until something else happens to reuse it.

// Overwrites a byte buffer in a way the compiler cannot optimise away.
void secureWipe(void* data, std::size_t size);
// Overwrites this array's bytes (a shared buffer is first detached, never wiped under other readers)
// and empties it.
void secureWipe(QByteArray& bytes);

// Overwrites the array's whole allocation, for every holder of that buffer, and empties this variable.
// Only for bytes all of whose holders are done with them.
void wipeBytes(QByteArray& bytes);

// Overwrites the text's whole allocation, for every holder of that buffer, and empties this variable.
// Only for a text all of whose holders are done with it (a copy made with secretCopy, a field's text
// as its widget goes): whoever keeps a secret it was handed keeps a secretCopy of it.
void wipeText(QString& text);
// Lets go of this holder's text, overwriting it first when no one else holds it: the last holder
// to let go wipes. Texts of records shared with other pages are released this way.
void releaseText(QString& text);
// releaseText for every text of a record (only when this holder is the record's last one).
void releaseTexts(QVariantMap& record);
// A copy of the text in a buffer of its own, which its owner may later wipe with wipeText without
// touching the original's holders.
QString secretCopy(const QString& text);
// How many holders share the text's buffer (0 for text that is not on the heap).
int textHolders(const QString& text);
