/*
 * Takes a request from its arrival to an ApiResult: handle() identifies the sender, applies the
 * address lockout and passes the request to the method of its endpoint. The signed endpoints check
 * the signature and parse the body before they open a write transaction, in which the signature is
 * claimed along with the work. Refusals travel as RequestRefused and become the client's answer,
 * while other standard exceptions drop the connection and give a general error.
 */
#include "api_handler.h"

#include "account_store.h"
#include "api_request.h"
#include "key_move.h"
#include "payload_fields.h"
#include "protocol/api_protocol.h"
#include "protocol/change_record_keys.h"
#include "protocol/clock.h"
#include "protocol/ordered_json.h"
#include "request_refused.h"
#include "server_database.h"
#include "sync_engine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

#include <cstdio>

using namespace Qt::StringLiterals;
namespace Keys = ChangeRecordKeys;

namespace {

// No device at all passes: whether one is needed is for the caller to decide.
void refuseRevoked(const std::optional<Device>& device)
{
    if (device && device->isRevoked())
        throw RequestRefused::revoked();
}

// Synchronisations and key moves come from a registered device of the token's account (revoked
// ones are refused with the signature's checks).
void refuseUnregistered(const RequestGuard::Caller& caller)
{
    if (!caller.device)
        throw RequestRefused::notRegistered();
    // The sender's device was looked up by its id alone, so a valid token does not prove that the
    // device is of the same account.
    if (caller.device->accountId != caller.account.id)
        throw RequestRefused::deviceOfAnotherAccount();
}

} // namespace

ApiHandler::ApiHandler(ServerDatabase& database, Settings settings, Clock& clock)
    : m_database(database)
    , m_settings(settings)
    , m_guard(settings.guard, clock)
    , m_clock(clock)
{
}

ApiResult ApiHandler::handle(Endpoint endpoint, const ApiRequest& request) const
{
    try {
        DbConnection& db = m_database.connection();
        // Runs on each way out of this block. When an exception reaches the outer catch the guard
        // has already run, so db is not used after discardConnection().
        const auto released = qScopeGuard([&db] { db.releaseStatements(); });
        try {
            // Answered before the sender is looked up, so a health check needs no token and is not
            // subject to the lockout.
            if (endpoint == Endpoint::Health)
                return health(db);
            // Checked before identify(), so an oversized body costs no query.
            if (request.body.size() > m_settings.maxBodyBytes)
                throw RequestRefused::tooLarge(m_settings.maxBodyBytes);
            const SenderRecord sender = m_guard.identify(db, request);
            // The lockout slows down callers that fail. Behind a reverse proxy or on a shared
            // network others arrive from the same address, so a signed request that carries its
            // account's token and a signature made with it is served whoever failed before it.
            const bool isSigned = endpoint == Endpoint::RegisterDevice || endpoint == Endpoint::Sync ||
                                  endpoint == Endpoint::KeyMoveUpload || endpoint == Endpoint::KeyMoveCommit;
            const auto wait = m_guard.lockout(sender);
            // isGenuine() runs only for a signed endpoint whose sender is locked out. SetupInfo is
            // not signed, so it has to wait even with the right token.
            if (wait && !(isSigned && m_guard.isGenuine(sender, request))) {
                // Rounds up, so that the client is not told to come back too early: a count of
                // 2001 gives 3 seconds, and 1 gives 1.
                const qint64 seconds = (wait->count() + 999) / 1000;
                ApiResult result =
                    ApiResult::error(429, ApiProtocol::kUnexpected,
                                     u"Too many failed requests from this address; try again in %1 s"_s.arg(seconds));
                result.headers.append({"Retry-After", QByteArray::number(seconds)});
                return result;
            }
            switch (endpoint) {
            case Endpoint::SetupInfo:
                return setupInfo(sender, request);
            case Endpoint::RegisterDevice:
                return registerDevice(db, sender, request);
            case Endpoint::Sync:
                return sync(db, sender, request);
            case Endpoint::KeyMoveUpload:
                return uploadKeyMove(db, sender, request);
            case Endpoint::KeyMoveCommit:
                return commitKeyMove(db, sender, request);
            // Health has returned above; the case keeps the switch complete.
            case Endpoint::Health:
                break;
            }
            return ApiResult::error(404, ApiProtocol::kInvalidRequest, u"No such endpoint"_s);
        } catch (const RequestRefused& refusal) {
            // The exception has left the endpoint's transaction by now, so the failure is recorded
            // apart from the refused work. An exception thrown while recording goes to the outer
            // catch and gives the 500 answer.
            if (refusal.isCredentialFailure())
                m_guard.recordFailure(db, request.clientAddress);
            return refusal.result();
        }
    } catch (const std::exception& error) {
        // The connection may be what failed (a database restart): the next request opens a new one.
        m_database.discardConnection();
        // The details go to stderr only; the client gets a general text.
        std::fprintf(stderr, "error: %s\n", error.what());
        std::fflush(stderr);
        if (endpoint == Endpoint::Health)
            return ApiResult::json(503, R"({"status":"unavailable"})");
        return ApiResult::error(500, ApiProtocol::kUnexpected, u"The server could not complete the request"_s);
    }
}

ApiResult ApiHandler::setupInfo(const SenderRecord& sender, const ApiRequest& request) const
{
    // The request is not signed and names no device, unless a client adds "device-id"; a revoked
    // one hears so even with a token rotated since.
    refuseRevoked(sender.device);
    const Account account = m_guard.checkToken(sender, request);
    const auto textOrNull = [](const QString& text) { return text.isNull() ? OrderedJson() : OrderedJson(text); };
    // Without a vault the salt and the hash go out as JSON null, not as empty texts.
    const OrderedJson reply(OrderedJson::Object{
        {QString::fromLatin1(Keys::kMasterKeySalt), textOrNull(account.masterKeySalt)},
        {QString::fromLatin1(Keys::kVerificationHash), textOrNull(account.verificationHash)},
        {QString::fromLatin1(Keys::kKeyGeneration), OrderedJson(account.keyGeneration)},
    });
    return ApiResult::json(200, reply.toCompactJson());
}

ApiResult ApiHandler::registerDevice(DbConnection& db, const SenderRecord& sender, const ApiRequest& request) const
{
    const RequestGuard::Caller caller = m_guard.checkSigned(sender, request);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw RequestRefused::invalid(u"The body is not a JSON object"_s);
    const QJsonObject payload = document.object();
    const QString deviceId = PayloadFields::requiredText(payload, Keys::kDeviceId);
    const QString salt = PayloadFields::base64Text(payload, Keys::kMasterKeySalt);
    const QString hash = PayloadFields::base64Text(payload, Keys::kVerificationHash);
    Device device;
    device.deviceId = deviceId;
    device.accountId = caller.account.id;
    device.name = PayloadFields::optionalText(payload, Keys::kDeviceName);
    device.os = PayloadFields::optionalText(payload, Keys::kDeviceOs);
    // Any protocol this server knows may register: a device whose protocol would lose what the
    // account holds hears so at its first synchronisation.
    PayloadFields::protocolVersion(payload);
    // The signature check looked at the device of the header, so a body naming another one would
    // register a device that check never saw.
    if (deviceId != caller.deviceId)
        throw RequestRefused::invalid(u"\"device_id\" differs from the device-id header"_s);

    const qint64 now = m_clock.nowMicrosecondsSinceEpoch();
    device.registeredUs = now;
    return db.inTransaction(DbConnection::TransactionKind::Write, [&] {
        RequestGuard::claimSignature(db, m_guard.claimOf(request, caller));
        // Read again inside the transaction: the sender's record is older, and the device may have
        // been registered or revoked since.
        const std::optional<Device> known = AccountStore::device(db, deviceId);
        refuseRevoked(known);
        if (known && known->accountId != caller.account.id)
            throw RequestRefused::deviceOfAnotherAccount();
        // The lock makes the choice of vault happen once. If two devices register at the same time
        // with different salts, the first to get the lock fixes its own, and the second then finds
        // a vault that differs and is refused with a conflict.
        const Account account = AccountStore::lockAccount(db, caller.account.id);
        if (!account.hasVault())
            AccountStore::fixVault(db, account.id, salt, hash);
        else if (account.masterKeySalt != salt || account.verificationHash != hash)
            throw RequestRefused::vaultConflict();
        // A known device of this account gets here too, so registering again succeeds and updates
        // only its name and system.
        AccountStore::saveDevice(db, device);
        return ApiResult::json(200, R"({"status":"registered"})");
    });
}

ApiResult ApiHandler::sync(DbConnection& db, const SenderRecord& sender, const ApiRequest& request) const
{
    const RequestGuard::Caller caller = m_guard.checkSigned(sender, request);
    const SyncEngine::Request sync = SyncEngine::parse(request.body);
    const qint64 now = m_clock.nowMicrosecondsSinceEpoch();
    // Comes after the parsing, so an unregistered device with a malformed body hears about the
    // body first.
    refuseUnregistered(caller);
    const SyncEngine::Outcome outcome = db.inTransaction(DbConnection::TransactionKind::Write, [&] {
        return SyncEngine::run(db, caller, m_guard.claimOf(request, caller), sync, now, clockMarginUs());
    });
    // The reply is built once the transaction has ended, so this work does not lengthen it.
    return ApiResult::json(200, SyncEngine::reply(db, outcome));
}

ApiResult ApiHandler::uploadKeyMove(DbConnection& db, const SenderRecord& sender, const ApiRequest& request) const
{
    const RequestGuard::Caller caller = m_guard.checkSigned(sender, request);
    const KeyMove::Upload upload = KeyMove::parseUpload(request.body);
    const qint64 now = m_clock.nowMicrosecondsSinceEpoch();
    refuseUnregistered(caller);
    return db.inTransaction(DbConnection::TransactionKind::Write, [&] {
        // The claim is handed to KeyMove inside the transaction, not claimed here as
        // registerDevice() does.
        return ApiResult::json(200, KeyMove::upload(db, caller, m_guard.claimOf(request, caller), upload, now));
    });
}

ApiResult ApiHandler::commitKeyMove(DbConnection& db, const SenderRecord& sender, const ApiRequest& request) const
{
    const RequestGuard::Caller caller = m_guard.checkSigned(sender, request);
    const KeyMove::Commit commit = KeyMove::parseCommit(request.body);
    const qint64 now = m_clock.nowMicrosecondsSinceEpoch();
    refuseUnregistered(caller);
    return db.inTransaction(DbConnection::TransactionKind::Write, [&] {
        return ApiResult::json(
            200, KeyMove::commit(db, caller, m_guard.claimOf(request, caller), commit, now, clockMarginUs()));
    });
}

qint64 ApiHandler::clockMarginUs() const
{
    // Twice the timestamp window, converted to microseconds before doubling: a window of 10
    // seconds gives 20000000.
    return 2 * std::chrono::duration_cast<std::chrono::microseconds>(m_settings.guard.timestampWindow).count();
}

ApiResult ApiHandler::health(DbConnection& db) const
{
    // Querying a real table fails when the schema is absent as well as when the database is down.
    // The count itself is not read; an exception reaches handle(), which answers 503.
    db.run(u"SELECT COUNT(*) FROM schema_version"_s);
    return ApiResult::json(200, R"({"status":"ok"})");
}

void ApiHandler::housekeeping() const
{
    // Both purges share one transaction. A failure is logged and goes no further, so the caller is
    // not stopped by it and a later call can try again.
    try {
        DbConnection& db = m_database.connection();
        db.inTransaction(DbConnection::TransactionKind::Write, [&] {
            m_guard.purgeExpired(db);
            KeyMove::purgeStale(db, m_clock.nowMicrosecondsSinceEpoch());
        });
    } catch (const std::exception& error) {
        m_database.discardConnection();
        std::fprintf(stderr, "error: housekeeping: %s\n", error.what());
        std::fflush(stderr);
    }
}
