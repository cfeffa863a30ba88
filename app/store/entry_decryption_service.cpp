#include "store/entry_decryption_service.h"

#include "crypto/crypto_service.h"
#include "protocol/errors.h"
#include "store/vault_columns.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

const QString kSite = VaultColumns::kSite;
const QString kUsername = VaultColumns::kUsername;
const QString kPassword = VaultColumns::kPassword;
const QString kNotes = VaultColumns::kNotes;
const QString kUrl = VaultColumns::kUrl;
const QString kTotp = VaultColumns::kTotp;
const QString kName = VaultColumns::kName;

// Display order compares UTF-16 code units, never the locale's collation, so every device lists
// the same vault the same way.
bool codeUnitsLess(const QString& a, const QString& b)
{
    const std::u16string_view left(reinterpret_cast<const char16_t*>(a.utf16()), std::size_t(a.size()));
    const std::u16string_view right(reinterpret_cast<const char16_t*>(b.utf16()), std::size_t(b.size()));
    return left < right;
}

QString requiredText(const Record& record, const QString& field)
{
    const QVariant value = record.value(field);
    if (value.typeId() != QMetaType::QString)
        throw AppError(u"Registro dañado: el campo \"%1\" no es un texto"_s.arg(field));
    return value.toString();
}

// The one-time code secret as stored: NULL or the empty text when there is none.
QString sealedSecretOf(const Record& record)
{
    const QVariant value = record.value(kTotp);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// The secret decrypted, or null when there is none.
QVariant secretOf(const QString& sealed, FieldDecryptor& fields)
{
    return sealed.isEmpty() ? QVariant() : QVariant(fields.decrypt(sealed));
}

// Every text decrypted, the secret too.
Record decryptEntry(const Record& record, FieldDecryptor& fields)
{
    Record decrypted = record;
    for (const QString& field : {kSite, kUsername, kPassword, kNotes})
        decrypted.insert(field, fields.decrypt(requiredText(record, field)));
    decrypted.insert(kUrl, fields.decrypt(record.value(kUrl).toString()));
    decrypted.insert(kTotp, secretOf(sealedSecretOf(record), fields));
    return decrypted;
}

Record decryptCategory(const Record& record, FieldDecryptor& fields)
{
    Record decrypted = record;
    decrypted.insert(kName, fields.decrypt(requiredText(record, kName)));
    return decrypted;
}

// A text the list shows, which must be there.
QString listedText(const SealedEntry& entry, SealedEntry::Text text, const QString& field, FieldDecryptor& fields)
{
    if (entry.isNull(text))
        throw AppError(u"Registro dañado: el campo \"%1\" no es un texto"_s.arg(field));
    return fields.decrypt(entry.bytes(text));
}

bool bySiteKey(const DecryptedEntry* a, const DecryptedEntry* b)
{
    return codeUnitsLess(a->siteKey, b->siteKey);
}

DecryptedEntry decryptForList(const SealedEntry& stored, FieldDecryptor& fields)
{
    DecryptedEntry entry;
    entry.site = listedText(stored, SealedEntry::Site, kSite, fields);
    entry.username = listedText(stored, SealedEntry::Username, kUsername, fields);
    entry.password = listedText(stored, SealedEntry::Password, kPassword, fields);
    entry.notes = listedText(stored, SealedEntry::Notes, kNotes, fields);
    // Absent counts as empty.
    entry.url = fields.decrypt(stored.bytes(SealedEntry::Url));
    entry.siteKey = entry.site.toLower();
    entry.usernameKey = entry.username.toLower();
    entry.stored = stored;
    return entry;
}

// One worker's share of the list: its entries decrypted in the order read, and the order that
// sorts them (by reference: each entry is moved only once, into the merged list).
// Held through a pointer, so that the order keeps pointing at the entries wherever the share is
// handed on.
struct Share
{
    std::vector<DecryptedEntry> entries;
    std::vector<DecryptedEntry*> sorted;
};
using SharePtr = std::shared_ptr<Share>;

SharePtr decryptShare(QList<SealedEntry> rows, VaultKey key)
{
    // One keyed context per share, gone with it.
    FieldDecryptor fields(key);
    auto share = std::make_shared<Share>();
    share->entries.reserve(std::size_t(rows.size()));
    for (const SealedEntry& row : std::as_const(rows))
        share->entries.push_back(decryptForList(row, fields));
    share->sorted.reserve(share->entries.size());
    for (DecryptedEntry& entry : share->entries)
        share->sorted.push_back(&entry);
    std::stable_sort(share->sorted.begin(), share->sorted.end(), bySiteKey);
    return share;
}

// The sorted shares merged, an earlier share first among equals: the order a stable sort of the
// whole list gives. The entries stay in their shares. Throws what a share threw.
QCoro::Task<DecryptedList> mergeShares(QList<QFuture<SharePtr>> pending)
{
    std::vector<SharePtr> shares;
    qsizetype count = 0;
    for (auto& share : pending) {
        shares.push_back(co_await share);
        count += qsizetype(shares.back()->entries.size());
    }
    pending.clear();
    // The worker's lambda is named before the await (README.md, "co_await and GCC 12").
    auto merging = QtConcurrent::run([shares = std::move(shares), count] {
        DecryptedList::Order order;
        order.reserve(std::size_t(count));
        using Next = std::vector<DecryptedEntry*>::const_iterator;
        std::vector<std::pair<Next, Next>> heads; // next and end of each share's order
        for (const SharePtr& share : shares)
            heads.emplace_back(share->sorted.cbegin(), share->sorted.cend());
        while (true) {
            std::pair<Next, Next>* least = nullptr;
            for (auto& head : heads) {
                if (head.first != head.second && (!least || bySiteKey(*head.first, *least->first)))
                    least = &head;
            }
            if (!least)
                break;
            order.push_back(*least->first++);
        }
        std::vector<DecryptedList::Block> blocks;
        blocks.reserve(shares.size());
        for (const SharePtr& share : shares) {
            share->sorted = {};
            blocks.emplace_back(share, &share->entries); // the block keeps its share
        }
        return DecryptedList(std::move(blocks), std::move(order));
    });
    co_return co_await merging;
}

} // namespace

Record EntryDecryptionService::decryptPasswordEntry(const Record& record, const VaultKey& key)
{
    FieldDecryptor fields(key);
    return decryptEntry(record, fields);
}

Record EntryDecryptionService::withSecret(const Record& values, const QString& sealedSecret, const VaultKey& key)
{
    Record entry = values;
    FieldDecryptor fields(key);
    entry.insert(kTotp, secretOf(sealedSecret, fields));
    return entry;
}

Record EntryDecryptionService::decryptCategoryEntry(const Record& record, const VaultKey& key)
{
    FieldDecryptor fields(key);
    return decryptCategory(record, fields);
}

QCoro::Task<DecryptedList> EntryDecryptionService::decryptPasswords(QList<SealedEntry> records, VaultKey key)
{
    // One share per worker thread; the interface thread only waits.
    const qsizetype count = records.size();
    const qsizetype workers = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
    const qsizetype shareSize = std::max<qsizetype>(1, (count + workers - 1) / workers);
    QList<QFuture<SharePtr>> shares;
    for (qsizetype start = 0; start < count; start += shareSize)
        shares.append(QtConcurrent::run(decryptShare, records.mid(start, shareSize), key));
    records = {}; // the entries hold the rows they were read from
    co_return co_await mergeShares(std::move(shares));
}

QCoro::Task<DecryptedList> EntryDecryptionService::loadPasswords(DatabaseHelper& database, VaultKey key,
                                                                 qsizetype chunkRows)
{
    // Each chunk goes to a worker as soon as the database thread has read it, so that decryption
    // overlaps the reading of the rest. The list of shares is filled on the database thread and
    // read here only once the read has completed.
    auto shares = std::make_shared<QList<QFuture<SharePtr>>>();
    QFuture<void> reading = database.readListedPasswords(chunkRows, [shares, key](QList<SealedEntry> chunk) {
        if (!chunk.isEmpty())
            shares->append(QtConcurrent::run(decryptShare, std::move(chunk), key));
    });
    co_await reading;
    co_return co_await mergeShares(std::move(*shares));
}

QCoro::Task<RecordList> EntryDecryptionService::decryptCategories(RecordList records, VaultKey key)
{
    if (records.isEmpty())
        co_return RecordList();
    auto sorting = QtConcurrent::run([records = std::move(records), key] {
        FieldDecryptor fields(key);
        QList<std::pair<QString, Record>> keyed;
        keyed.reserve(records.size());
        for (const Record& record : records) {
            Record category = decryptCategory(record, fields);
            QString sortKey = category.value(kName).toString().toLower();
            keyed.append({std::move(sortKey), std::move(category)});
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return codeUnitsLess(a.first, b.first); });
        RecordList sorted;
        sorted.reserve(keyed.size());
        for (auto& item : keyed)
            sorted.append(std::move(item.second));
        return sorted;
    });
    co_return co_await sorting;
}
