#pragma once

#include "crypto/secure_memory.h"

#include <QString>

#include <optional>

// One login as another program's export describes it, mapped onto the vault's fields but not yet
// through the import's rules (site fallback, one-time secret, duplicates). Texts are as read.
struct ForeignLogin
{
    ForeignLogin() = default;
    ForeignLogin(const ForeignLogin&) = default;
    ForeignLogin(ForeignLogin&&) noexcept = default;
    ForeignLogin& operator=(const ForeignLogin&) = default;
    ForeignLogin& operator=(ForeignLogin&&) noexcept = default;
    // A login left out (a secure note, a duplicate) still read its user name and password: the
    // last holder wipes them.
    ~ForeignLogin();

    QString site;
    QString url;
    QString username;
    QString password;
    QString notes;
    QString category;                // the category's name; empty for none
    QString totp;                    // whatever the file holds as the one-time code secret
    std::optional<qint64> createdUs; // microseconds since the epoch, when the file says
    std::optional<qint64> updatedUs;
    // Set when the record is no login (a secure note, a card): why it is left out.
    QString skipReason;
    // A record of nothing at all (an empty line): left out without a word and not counted.
    bool blank = false;

    // Adds a line at the end of the notes, after a line break when there are notes already.
    void appendNote(const QString& line);
};

inline ForeignLogin::~ForeignLogin()
{
    for (QString* text : {&username, &password, &notes, &totp})
        releaseText(*text);
}
