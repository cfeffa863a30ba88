#pragma once

#include "protocol/change_record_keys.h"

#include <QLatin1StringView>
#include <QStringList>

#include <array>
#include <cstddef>
#include <string_view>

// The tables and columns of the vault file, each named once. A column that is also a key of the
// change records is spelled by that key, so the file and the wire cannot drift apart.
namespace VaultColumns {

inline constexpr QLatin1StringView kPasswordsTable{"passwords"};
inline constexpr QLatin1StringView kCategoriesTable{"categories"};
inline constexpr QLatin1StringView kSyncStateTable{"sync_state"};
inline constexpr QLatin1StringView kVaultKeyTable{"vault_key"};

// Both record tables.
inline constexpr QLatin1StringView kId{ChangeRecordKeys::kId};
inline constexpr QLatin1StringView kUuid{ChangeRecordKeys::kUuid};
inline constexpr QLatin1StringView kIsDeleted{ChangeRecordKeys::kIsDeleted};
inline constexpr QLatin1StringView kCreatedAt{ChangeRecordKeys::kCreatedAt};
inline constexpr QLatin1StringView kUpdatedAt{ChangeRecordKeys::kUpdatedAt};
// The local change counter (see the schema); never sent.
inline constexpr QLatin1StringView kChangeSeq{"change_seq"};

// passwords: the entries.
inline constexpr QLatin1StringView kCategoryId{"category_id"}; // local id of the entry's category
inline constexpr QLatin1StringView kSite{ChangeRecordKeys::kSite};
inline constexpr QLatin1StringView kUsername{ChangeRecordKeys::kUsername};
inline constexpr QLatin1StringView kPassword{ChangeRecordKeys::kPassword};
inline constexpr QLatin1StringView kNotes{ChangeRecordKeys::kNotes};
inline constexpr QLatin1StringView kUrl{ChangeRecordKeys::kUrl};
// The one-time code secret (Totp::toUri's address), encrypted; NULL when the entry has none.
inline constexpr QLatin1StringView kTotp{ChangeRecordKeys::kTotp};

// categories.
inline constexpr QLatin1StringView kName{ChangeRecordKeys::kName};
inline constexpr QLatin1StringView kIconName{ChangeRecordKeys::kIconName};

// sync_state: its single row.
inline constexpr QLatin1StringView kLastChange{"last_change"};
inline constexpr QLatin1StringView kSentChange{"sent_change"};

// vault_key: its single row (see the schema).
inline constexpr QLatin1StringView kMasterSalt{"master_salt"};
inline constexpr QLatin1StringView kMasterHash{"master_hash"};
inline constexpr QLatin1StringView kKeyGeneration{"key_generation"};
inline constexpr QLatin1StringView kApiToken{"api_token"};

// The columns a record (see DatabaseHelper) carries; a category change record carries the
// category's in this order too. In the table, totp comes last (it was added in version 4).
inline constexpr std::array kPasswordColumns = {kId,    kUuid, kCategoryId, kSite,      kUsername,  kPassword,
                                                kNotes, kUrl,  kTotp,       kIsDeleted, kCreatedAt, kUpdatedAt};
inline constexpr std::array kCategoryColumns = {kId, kUuid, kName, kIconName, kIsDeleted, kCreatedAt, kUpdatedAt};

// The texts of an entry that are stored encrypted.
inline constexpr std::array kEncryptedEntryFields = {kSite, kUsername, kPassword, kNotes, kUrl, kTotp};

template <std::size_t N> QStringList names(const std::array<QLatin1StringView, N>& columns)
{
    QStringList list;
    list.reserve(qsizetype(N));
    for (const QLatin1StringView column : columns)
        list.append(column);
    return list;
}

namespace detail {
constexpr bool sameText(QLatin1StringView column, const char* key)
{
    return std::string_view(column.data(), std::size_t(column.size())) == std::string_view(key);
}
template <std::size_t N, std::size_t M>
constexpr bool sameNames(const std::array<QLatin1StringView, N>& columns, const std::array<const char*, M>& keys)
{
    if (N != M)
        return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (!sameText(columns[i], keys[i]))
            return false;
    }
    return true;
}
// Whether `column` is among the keys, and if so whether the same text spells it there.
template <std::size_t M> constexpr bool agreesWithKeys(QLatin1StringView column, const std::array<const char*, M>& keys)
{
    for (const char* key : keys) {
        if (sameText(column, key))
            return true;
    }
    return false;
}
} // namespace detail

// A category change record is the category row as it is stored, key for column.
static_assert(detail::sameNames(kCategoryColumns, ChangeRecordKeys::kCategoryKeys));
// Every entry column but the local ones is a key of the entry change record.
static_assert([] {
    for (const QLatin1StringView column : kPasswordColumns) {
        const bool local = detail::sameText(column, kId.data()) || detail::sameText(column, kCategoryId.data());
        if (!local && !detail::agreesWithKeys(column, ChangeRecordKeys::kEntryKeys))
            return false;
    }
    return true;
}());

} // namespace VaultColumns
