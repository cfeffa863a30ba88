#pragma once

#include "crypto/secure_memory.h"
#include "store/database_helper.h"
#include "store/sealed_entry.h"

#include <QString>

// One entry of the home list: its five texts decrypted, and the lower-cased site and user name
// that sorting and searching compare (computed once per load, so a search keystroke costs no case
// mapping). The row as read stays with it for the id, the category and the times. Of the one-time
// code secret the list knows only whether there is one; it is read when the entry is opened. The
// last holder of a text wipes it as it lets go, so a released list leaves no password behind in
// freed memory.
struct DecryptedEntry
{
    SealedEntry stored;
    QString site;
    QString username;
    QString password;
    QString notes;
    QString url;
    QString siteKey;
    QString usernameKey;

    qint64 id() const { return stored.id; }
    const std::optional<qint64>& categoryId() const { return stored.categoryId; }
    bool hasTotp() const { return stored.hasTotp; }
    // The entry as the details and edit dialogs take it: "id", "category_id", the five texts and
    // the two times, with "totp" null. Its texts share this entry's.
    Record toRecord() const;

    DecryptedEntry() = default;
    DecryptedEntry(const DecryptedEntry&) = default;
    DecryptedEntry(DecryptedEntry&&) noexcept = default;
    DecryptedEntry& operator=(const DecryptedEntry& other)
    {
        if (this != &other) {
            release();
            stored = other.stored;
            forEachText([&other, this](QString DecryptedEntry::*text) { this->*text = other.*text; });
        }
        return *this;
    }
    DecryptedEntry& operator=(DecryptedEntry&& other) noexcept
    {
        if (this != &other) {
            release();
            stored = std::move(other.stored);
            forEachText([&other, this](QString DecryptedEntry::*text) { this->*text = std::move(other.*text); });
        }
        return *this;
    }
    ~DecryptedEntry() { release(); }

private:
    template <typename F> static void forEachText(F f)
    {
        for (QString DecryptedEntry::*text :
             {&DecryptedEntry::site, &DecryptedEntry::username, &DecryptedEntry::password, &DecryptedEntry::notes,
              &DecryptedEntry::url, &DecryptedEntry::siteKey, &DecryptedEntry::usernameKey})
            f(text);
    }
    void release() noexcept
    {
        forEachText([this](QString DecryptedEntry::*text) { releaseText(this->*text); });
    }
};
