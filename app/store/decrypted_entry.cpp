/*
 * Turns a decrypted entry into a column map, and gives a list of entries a reverse index. The list
 * keeps entries in blocks and its order as pointers into them; the constructor works out, for a
 * block and an index in it, the entry's place in that order.
 */
#include "store/decrypted_entry.h"

#include "store/vault_columns.h"

#include <algorithm>
#include <functional>
#include <iterator>

Record DecryptedEntry::toRecord() const
{
    namespace Col = VaultColumns;
    // An entry without a category gets a null value there; the one-time code secret is null
    // whatever the entry.
    return Record{
        {Col::kId, id()},
        {Col::kCategoryId, categoryId() ? QVariant(*categoryId()) : QVariant()},
        {Col::kSite, site},
        {Col::kUsername, username},
        {Col::kPassword, password},
        {Col::kNotes, notes},
        {Col::kUrl, url},
        {Col::kTotp, QVariant()},
        {Col::kCreatedAt, stored.time(SealedEntry::CreatedAt)},
        {Col::kUpdatedAt, stored.time(SealedEntry::UpdatedAt)},
    };
}

DecryptedList::DecryptedList(std::vector<Block> blocks, Order order)
    : m_blocks(std::move(blocks))
    , m_order(std::move(order))
{
    // Each entry's block found by its address: the blocks' starts in address order.
    struct Span
    {
        const DecryptedEntry* begin;
        std::size_t block;
    };
    std::vector<Span> spans;
    m_positions.resize(m_blocks.size());
    for (std::size_t b = 0; b < m_blocks.size(); ++b) {
        m_positions[b].resize(m_blocks[b]->size());
        // An empty block has no entry to find, so it is left out of the search.
        if (!m_blocks[b]->empty())
            spans.push_back({m_blocks[b]->data(), b});
    }
    // std::less orders pointers into different blocks, which the plain < does not promise.
    const std::less<const DecryptedEntry*> before;
    std::sort(spans.begin(), spans.end(), [&before](const Span& a, const Span& b) { return before(a.begin, b.begin); });
    for (std::size_t i = 0; i < m_order.size(); ++i) {
        const DecryptedEntry* entry = m_order[i];
        // Finds the first block that starts after the entry; the one before it holds the entry,
        // even when the entry is its first. The order's pointers must therefore point into these
        // blocks.
        const auto after =
            std::upper_bound(spans.begin(), spans.end(), entry,
                             [&before](const DecryptedEntry* e, const Span& s) { return before(e, s.begin); });
        const Span& span = *std::prev(after);
        m_positions[span.block][std::size_t(entry - span.begin)] = quint32(i);
    }
}

void DecryptedList::clear()
{
    // The pointers go before the blocks they point into.
    m_order.clear();
    m_positions.clear();
    m_blocks.clear();
}
