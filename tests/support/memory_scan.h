#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Secrets for tests that look for them in the process's memory. A marker is made at run time and kept
// only masked, so that the only clear copies in the process are the ones the program made. A clear
// copy exists briefly while a secret is typed or stored, and the test wipes it right after.
struct MemoryMarker
{
    QString name;
    QByteArray maskedUtf8;
    QByteArray maskedUtf16;
};

struct MemoryHit
{
    QString marker;
    QString encoding;
    QString region;
};

// 20 random letters and digits after a readable prefix (22 characters): never in any file of the
// program.
MemoryMarker makeMarker(const QString& name);

// A clear copy for the moment it is needed; the caller wipes it with wipeText.
QString reveal(const MemoryMarker& marker);

// False in a build with AddressSanitizer, whose shadow memory (terabytes of readable mappings)
// would make a scan endless.
bool canScanOwnMemory();

// Every readable mapping of this process, freed memory included, searched for each marker in UTF-8
// and UTF-16.
QList<MemoryHit> scanOwnMemory(const QList<MemoryMarker>& markers);
