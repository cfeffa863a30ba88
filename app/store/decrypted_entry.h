#pragma once

#include "crypto/secure_memory.h"
#include "store/database_helper.h"
#include "store/sealed_entry.h"

#include <QString>

#include <iterator>
#include <memory>
#include <vector>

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

// The decrypted entries of one load, in display order. The entries stay where the workers that
// decrypted them put them, one block each; the list holds the blocks and the order, so that
// putting ten thousand entries in order moves none of them. Copies share the entries, which no
// holder changes.
class DecryptedList
{
public:
    using Block = std::shared_ptr<const std::vector<DecryptedEntry>>;
    using Order = std::vector<const DecryptedEntry*>;

    DecryptedList() = default;
    // `order` holds every entry of `blocks` once.
    DecryptedList(std::vector<Block> blocks, Order order);

    qsizetype size() const { return qsizetype(m_order.size()); }
    bool isEmpty() const { return m_order.empty(); }
    const DecryptedEntry& at(qsizetype i) const { return *m_order[std::size_t(i)]; }
    const DecryptedEntry& operator[](qsizetype i) const { return at(i); }
    const DecryptedEntry& first() const { return at(0); }
    void clear();

    // The positions, in display order and ascending, of the entries `keep` accepts. The entries are
    // visited as they lie in memory rather than in display order: a search of ten thousand of them
    // reads the blocks front to back instead of jumping between them.
    template <typename Keep> QList<qsizetype> positionsWhere(Keep keep) const
    {
        std::vector<bool> kept(m_order.size());
        for (std::size_t b = 0; b < m_blocks.size(); ++b) {
            const std::vector<DecryptedEntry>& entries = *m_blocks[b];
            const std::vector<quint32>& positions = m_positions[b];
            for (std::size_t k = 0; k < entries.size(); ++k) {
                if (keep(entries[k]))
                    kept[positions[k]] = true;
            }
        }
        QList<qsizetype> found;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (kept[i])
                found.append(qsizetype(i));
        }
        return found;
    }

    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = DecryptedEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const DecryptedEntry*;
        using reference = const DecryptedEntry&;

        const_iterator() = default;
        explicit const_iterator(Order::const_iterator at)
            : m_at(at)
        {
        }
        reference operator*() const { return **m_at; }
        pointer operator->() const { return *m_at; }
        const_iterator& operator++()
        {
            ++m_at;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(m_at++); }
        bool operator==(const const_iterator&) const = default;

    private:
        Order::const_iterator m_at;
    };
    const_iterator begin() const { return const_iterator(m_order.cbegin()); }
    const_iterator end() const { return const_iterator(m_order.cend()); }

private:
    std::vector<Block> m_blocks;
    Order m_order;
    std::vector<std::vector<quint32>> m_positions; // of each block's entries in the order
};
