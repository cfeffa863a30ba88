#include "store/entry_decryption_service.h"

#include "crypto/crypto_service.h"
#include "protocol/errors.h"
#include "store/vault_columns.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <algorithm>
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

DecryptedEntry decryptForList(SealedEntry stored, FieldDecryptor& fields)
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
    entry.stored = std::move(stored);
    return entry;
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

QCoro::Task<QList<DecryptedEntry>> EntryDecryptionService::decryptPasswords(QList<SealedEntry> records, VaultKey key)
{
    const qsizetype count = records.size();
    if (count == 0)
        co_return QList<DecryptedEntry>();

    // One slice per worker thread, decrypted and sorted there; the interface thread only waits.
    const qsizetype workers = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
    const qsizetype sliceSize = (count + workers - 1) / workers;
    QList<QFuture<QList<DecryptedEntry>>> slices;
    for (qsizetype start = 0; start < count; start += sliceSize) {
        const qsizetype end = std::min(count, start + sliceSize);
        slices.append(QtConcurrent::run([records, key, start, end] {
            // One keyed context per worker's share, gone with it.
            FieldDecryptor fields(key);
            std::vector<DecryptedEntry> decrypted;
            decrypted.reserve(std::size_t(end - start));
            for (qsizetype i = start; i < end; ++i)
                decrypted.push_back(decryptForList(records.at(i), fields));
            // Sorted by reference, then each entry moved once into its place.
            std::vector<DecryptedEntry*> order;
            order.reserve(decrypted.size());
            for (DecryptedEntry& entry : decrypted)
                order.push_back(&entry);
            std::stable_sort(order.begin(), order.end(), bySiteKey);
            QList<DecryptedEntry> slice;
            slice.reserve(end - start);
            for (DecryptedEntry* entry : order)
                slice.append(std::move(*entry));
            return slice;
        }));
    }

    QList<QList<DecryptedEntry>> decrypted;
    for (auto& slice : slices)
        decrypted.append(co_await slice);
    slices.clear(); // the merge below then owns the only copy and moves instead of copying
    records = {};   // the entries hold the rows they were read from

    if (decrypted.size() == 1)
        co_return std::move(decrypted.first());
    // The worker's lambda is named before the await (README.md, "co_await and GCC 12").
    auto merging = QtConcurrent::run([decrypted = std::move(decrypted), count]() mutable {
        // The sorted slices merged, an earlier slice first among equals: the order a stable sort
        // of the whole list gives.
        QList<DecryptedEntry> all;
        all.reserve(count);
        std::vector<std::pair<DecryptedEntry*, DecryptedEntry*>> heads; // next and end of each slice
        for (auto& slice : decrypted)
            heads.emplace_back(slice.data(), slice.data() + slice.size());
        while (true) {
            std::pair<DecryptedEntry*, DecryptedEntry*>* least = nullptr;
            for (auto& head : heads) {
                if (head.first != head.second && (!least || bySiteKey(head.first, least->first)))
                    least = &head;
            }
            if (!least)
                break;
            all.append(std::move(*least->first++));
        }
        return all;
    });
    co_return co_await merging;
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
