#pragma once

#include "crypto/secure_memory.h"
#include "store/database_helper.h"

#include <QString>

// One entry of the home list: the record with its five texts decrypted, and the lower-cased
// site and user name that sorting and searching compare (computed once per load, so a search
// keystroke costs no case mapping). Of the one-time code secret the list knows only whether there
// is one (values holds null under "totp"); it is read when the entry is opened. The last holder of a text wipes it as
// it lets go, so a released list leaves no password behind in freed memory.
struct DecryptedEntry
{
    Record values;
    QString siteKey;
    QString usernameKey;
    bool totp = false;

    bool hasTotp() const { return totp; }

    DecryptedEntry() = default;
    DecryptedEntry(const DecryptedEntry&) = default;
    DecryptedEntry(DecryptedEntry&&) noexcept = default;
    DecryptedEntry& operator=(const DecryptedEntry& other)
    {
        if (this != &other) {
            release();
            values = other.values;
            siteKey = other.siteKey;
            usernameKey = other.usernameKey;
            totp = other.totp;
        }
        return *this;
    }
    DecryptedEntry& operator=(DecryptedEntry&& other) noexcept
    {
        if (this != &other) {
            release();
            values = std::move(other.values);
            siteKey = std::move(other.siteKey);
            usernameKey = std::move(other.usernameKey);
            totp = other.totp;
        }
        return *this;
    }
    ~DecryptedEntry() { release(); }

private:
    void release() noexcept
    {
        releaseTexts(values);
        releaseText(siteKey);
        releaseText(usernameKey);
    }
};
