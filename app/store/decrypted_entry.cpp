#include "store/decrypted_entry.h"

#include "store/vault_columns.h"

Record DecryptedEntry::toRecord() const
{
    namespace Col = VaultColumns;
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
