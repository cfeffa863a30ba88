/*
 * Moves a vault from one key to another, either to a key made from a new password or to the one
 * the cloud account already uses. Both paths build a KeyRecord with the cloud token re-encrypted
 * under the new key, have the database rekey its rows and save that record, and only then update
 * the preferences. A change started here with a cloud uploads the vault first, because the commit
 * supplies the generation the local record must carry. Before an unlock, the file's record and the
 * preferences are reconciled.
 */
#include "sync/key_change_service.h"

#include "context/app_context.h"
#include "crypto/crypto_service.h"
#include "crypto/secure_memory.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/api_protocol.h"
#include "protocol/change_record_keys.h"
#include "protocol/errors.h"
#include "protocol/random_source.h"
#include "store/database_helper.h"
#include "sync/api_service.h"
#include "sync/cloud_connection_service.h"
#include "sync/sync_service.h"
#include "utils/console.h"

#include <QCoroFuture>
#include <QJsonObject>

using namespace Qt::StringLiterals;
namespace Keys = ChangeRecordKeys;

namespace {

QString base64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// The preferences' copy of the record. The salt goes last: the next unlock takes the file's record
// whenever salt or hash differ, so a copy cut short is always repaired.
void copyToPreferences(PreferencesStore& preferences, const KeyRecord& record)
{
    // The token goes in before hash and salt because the unlock compares only those two. Were they
    // complete first, a stop before the token was written would leave the old token with no
    // difference to reveal it.
    const QString token = QString::fromLatin1(Prefs::kApiToken);
    if (record.apiToken.isEmpty())
        preferences.remove(token);
    else
        preferences.setString(token, record.apiToken);
    preferences.setString(QString::fromLatin1(Prefs::kMasterHash), record.hash);
    preferences.setString(QString::fromLatin1(Prefs::kMasterSalt), record.salt);
}

// The cloud token (stored under `oldKey`) encrypted under `newKey`; empty when there is none.
QString reencryptedToken(AppContext& context, const VaultKey& oldKey, const VaultKey& newKey)
{
    std::optional<QString> token = CloudConnectionService::loadStoredToken(context, oldKey);
    if (!token || token->isEmpty())
        return {};
    const auto wipe = qScopeGuard([&token] { wipeText(*token); });
    // A failed decryption arrives as ordinary text, not as an exception. Without this test that
    // text would be encrypted as if it were the token and would replace the stored one.
    if (*token == CryptoService::kDecryptionFailure)
        throw AppError(u"El token de sincronización guardado no se pudo descifrar; no se ha cambiado nada."_s);
    return CryptoService(&context.random()).encrypt(*token, newKey);
}

// The callback holds its own share of the progress, so the counters live as long as it does. The
// total is written before the count, so a reader that sees the new count also finds its total.
VaultRekeyer::Progress reporter(const std::shared_ptr<KeyChangeProgress>& progress)
{
    return [progress](qint64 done, qint64 total) {
        progress->total = total;
        progress->done = done;
    };
}

// The phase is written last: a reader that sees the new phase and then reads the counters does not
// get the previous phase's count.
void enter(KeyChangeProgress& progress, KeyChangeProgress::Phase phase, qint64 total)
{
    progress.done = 0;
    progress.total = total;
    progress.phase = phase;
}

// Sends the vault under `newKey` to the cloud and has it committed there; gives the commit's
// answer. Throws the server's refusal as it comes.
QCoro::Task<KeyMoveCommitted> moveCloudVault(AppContext& context, VaultKey oldKey, VaultKey newKey,
                                             const KeyRecord& record, CloudCredentials cloud,
                                             std::shared_ptr<KeyChangeProgress> progress)
{
    DatabaseHelper& database = context.database();
    const qint64 total = co_await database.countRecords();
    enter(*progress, KeyChangeProgress::Uploading, total);

    // One identifier ties the pages and the commit together; a repeated attempt comes through here
    // again and gets a fresh one.
    const QString moveId = context.random().uuid();
    ApiService api(context);
    RekeyCursor cursor;
    qint64 passwords = 0;
    qint64 categories = 0;
    for (;;) {
        QFuture<RekeyedPage> reading = database.reencryptedPage(oldKey, newKey, cursor, KeyChangeService::kPageSize);
        RekeyedPage page = co_await reading;
        const qint64 records = page.passwordChanges.size() + page.categoryChanges.size();
        // An empty page is not sent, so a vault without records goes straight to the commit with
        // both counts at 0. With 2,500 records in full pages of 1,000, the progress reads 1,000,
        // 2,000 and 2,500.
        if (records > 0) {
            passwords += page.passwordChanges.size();
            categories += page.categoryChanges.size();
            OrderedJson payload(OrderedJson::Object{
                {QString::fromLatin1(Keys::kMoveId), moveId},
                {QString::fromLatin1(Keys::kKeyGeneration), OrderedJson(record.generation)},
                {QString::fromLatin1(Keys::kPasswordChanges),
                 OrderedJson::Array(page.passwordChanges.begin(), page.passwordChanges.end())},
                {QString::fromLatin1(Keys::kCategoryChanges),
                 OrderedJson::Array(page.categoryChanges.begin(), page.categoryChanges.end())},
            });
            QCoro::Task<qint64> uploading = api.uploadKeyMove(cloud.apiToken, cloud.deviceId, std::move(payload));
            co_await uploading;
            progress->done += records;
        }
        if (page.done)
            break;
        cursor = page.next;
    }

    const QString since = context.preferences()
                              .getString(QString::fromLatin1(Prefs::kLastSyncTimestamp))
                              .value_or(QString::fromLatin1(Prefs::kDefaultLastSyncTimestamp));
    // The generation sent is still the one the vault is on, as in the pages; the new one comes
    // back in the answer. The counts are those of the records uploaded, not the total taken at the
    // start.
    OrderedJson commit(OrderedJson::Object{
        {QString::fromLatin1(Keys::kMoveId), moveId},
        {QString::fromLatin1(Keys::kKeyGeneration), OrderedJson(record.generation)},
        {QString::fromLatin1(Keys::kLastSyncTimestamp), since},
        {QString::fromLatin1(Keys::kMasterKeySalt), record.salt},
        {QString::fromLatin1(Keys::kVerificationHash), record.hash},
        {QString::fromLatin1(Keys::kPasswordCount), OrderedJson(passwords)},
        {QString::fromLatin1(Keys::kCategoryCount), OrderedJson(categories)},
    });
    QCoro::Task<KeyMoveCommitted> committing = api.commitKeyMove(cloud.apiToken, cloud.deviceId, std::move(commit));
    co_return co_await committing;
}

} // namespace

QCoro::Task<VaultKey> KeyChangeService::changeMasterPassword(AppContext& context, VaultKey oldKey, QString newPassword,
                                                             std::optional<CloudCredentials> cloud,
                                                             std::shared_ptr<KeyChangeProgress> progress)
{
    const auto wipe = qScopeGuard([&newPassword] { releaseText(newPassword); });
    if (!progress)
        progress = std::make_shared<KeyChangeProgress>();
    DatabaseHelper& database = context.database();
    CryptoService crypto(&context.random());
    const QByteArray salt = crypto.generateSalt();
    const VaultKey newKey = co_await crypto.deriveKeyFromPassword(newPassword, salt);

    // A file without a record counts as generation 1. The token is re-encrypted here, before the
    // cloud is contacted, so one that cannot be decrypted ends the change while nothing has been
    // sent.
    const std::optional<KeyRecord> current = co_await database.readKeyRecord();
    KeyRecord record{base64(salt), base64(CryptoService::hashKeyForVerification(newKey)),
                     current ? current->generation : 1, reencryptedToken(context, oldKey, newKey)};

    std::optional<QString> syncedUpTo;
    if (cloud) {
        // The count includes the first try: with kMoveAttempts at 3, refusals in rounds 1 and 2
        // lead to a new synchronisation and another move, and one in round 3 is passed on. Errors
        // of the synchronisation itself lie outside the `try` and end the change at once.
        for (int attempt = 1;; ++attempt) {
            enter(*progress, KeyChangeProgress::Synchronising, 0);
            // Whatever the other devices sent under the old key comes in first, so that the move
            // leaves nothing behind under it.
            QCoro::Task<> synchronising = SyncService::synchronize(context, cloud->apiToken, cloud->deviceId);
            co_await synchronising;
            try {
                QCoro::Task<KeyMoveCommitted> moving =
                    moveCloudVault(context, oldKey, newKey, record, *cloud, progress);
                const KeyMoveCommitted committed = co_await moving;
                // The record must take the server's generation before the local rekey saves it, or
                // the file would name the one from before the move.
                record.generation = committed.generation;
                syncedUpTo = committed.newSyncTimestamp;
                break;
            } catch (const ApiException& refusal) {
                // Another device synchronised in between: its change is fetched and the move made again.
                if (refusal.code() != ApiProtocol::kVaultChangedDuringMove || attempt == kMoveAttempts)
                    throw;
            }
        }
    }

    enter(*progress, KeyChangeProgress::Reencrypting, 0);
    // With a cloud the server holds every record already: nothing is sent again. Without one, every
    // row counts as a change, as after any edit.
    QFuture<void> moving =
        database.rekey(oldKey, newKey, record, cloud ? VaultRekeyer::Changes::Keep : VaultRekeyer::Changes::MarkAll,
                       reporter(progress));
    co_await moving;
    // The preferences are touched only after the wait above: if the rekey throws, they still match
    // the old key in the file.
    copyToPreferences(context.preferences(), record);
    // The commit's time is stored last, so a failed rekey leaves the next synchronisation starting
    // from the old time.
    if (syncedUpTo)
        context.preferences().setString(QString::fromLatin1(Prefs::kLastSyncTimestamp), *syncedUpTo);
    co_return newKey;
}

QCoro::Task<std::optional<VaultKey>> KeyChangeService::adoptCloudKey(AppContext& context, VaultKey oldKey,
                                                                     QString newPassword, CloudCredentials cloud,
                                                                     std::shared_ptr<KeyChangeProgress> progress)
{
    const auto wipe = qScopeGuard([&newPassword] { releaseText(newPassword); });
    if (!progress)
        progress = std::make_shared<KeyChangeProgress>();
    enter(*progress, KeyChangeProgress::Synchronising, 0);
    ApiService api(context);
    QCoro::Task<QJsonObject> asking = api.getSetupInfo(cloud.apiToken);
    const QJsonObject setup = co_await asking;
    const QJsonValue saltValue = setup.value(QString::fromLatin1(Keys::kMasterKeySalt));
    const QJsonValue hashValue = setup.value(QString::fromLatin1(Keys::kVerificationHash));
    const QJsonValue generationValue = setup.value(QString::fromLatin1(Keys::kKeyGeneration));
    const std::optional<QByteArray> salt = decodeBase64Strict(saltValue.toString());
    const std::optional<QByteArray> hash = decodeBase64Strict(hashValue.toString());
    // A value that is not a text was decoded above as an empty string and is rejected here by its
    // kind. The generation must be a number of at least 1, so a missing one, the text "2" or 0 is
    // refused.
    if (!saltValue.isString() || !hashValue.isString() || !salt || !hash || salt->isEmpty() ||
        !generationValue.isDouble() || generationValue.toDouble() < 1)
        throw AppError(u"Los datos de configuración (salt/hash) recibidos de la nube son inválidos o nulos."_s);

    QFuture<VaultKey> deriving = CryptoService(&context.random()).deriveKeyFromPassword(newPassword, *salt);
    const VaultKey newKey = co_await deriving;
    // The check stands before the token and the vault are touched, so a wrong password changes
    // nothing and the caller can ask again.
    if (!CryptoService::areHashesEqual(CryptoService::hashKeyForVerification(newKey), *hash))
        co_return std::nullopt;

    // Salt and hash stay the server's own texts, because reconcileKeyRecord compares them as
    // texts. No synchronisation time is written on this path, so the next run goes on from the one
    // already stored.
    const KeyRecord record{saltValue.toString(), hashValue.toString(), qint64(generationValue.toDouble()),
                           reencryptedToken(context, oldKey, newKey)};
    enter(*progress, KeyChangeProgress::Reencrypting, 0);
    QFuture<void> moving =
        context.database().rekey(oldKey, newKey, record, VaultRekeyer::Changes::Keep, reporter(progress));
    co_await moving;
    copyToPreferences(context.preferences(), record);
    co_return newKey;
}

// An exception of another type makes the cast give null and the answer false. The code tested here
// is not the one changeMasterPassword tries again on.
bool KeyChangeService::isKeyGenerationChange(const std::exception& error)
{
    const auto* api = dynamic_cast<const ApiException*>(&error);
    return api && api->code() == ApiProtocol::kKeyGenerationChanged;
}

bool KeyChangeService::isKeyGenerationChange(const std::exception_ptr& error)
{
    // The pointer must not be null, since rethrowing a null one is undefined. Anything not derived
    // from std::exception gives false.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isKeyGenerationChange(e);
    } catch (...) {
        return false;
    }
}

QCoro::Task<> KeyChangeService::reconcileKeyRecord(AppContext& context)
{
    PreferencesStore& preferences = context.preferences();
    const std::optional<QString> salt = preferences.getString(QString::fromLatin1(Prefs::kMasterSalt));
    const std::optional<QString> hash = preferences.getString(QString::fromLatin1(Prefs::kMasterHash));
    try {
        const std::optional<KeyRecord> stored = co_await context.database().readKeyRecord();
        if (stored) {
            // A value missing from the preferences counts as different, so they are filled from
            // the file in that case too.
            if (stored->salt != salt || stored->hash != hash)
                copyToPreferences(preferences, *stored);
        } else if (salt && hash) {
            // The preferences' copy has no generation, so the new record starts at 1; a missing
            // token becomes the empty text that copyToPreferences treats as none.
            const QString token = preferences.getString(QString::fromLatin1(Prefs::kApiToken)).value_or(QString());
            const KeyRecord record{*salt, *hash, 1, token};
            QFuture<void> saving = context.database().saveKeyRecord(record);
            co_await saving;
        }
    } catch (const std::exception& error) {
        consoleLine(u"No se pudo leer el registro de la clave de la bóveda: "_s + errorText(error));
    }
}
