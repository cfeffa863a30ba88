/*
 * Decides whether a request is served. identify loads what is stored about token, device and
 * address, and the checks then work on that record without the database. checkSigned goes from
 * revocation through token, signature and device id to the time window; its Caller feeds claimOf,
 * whose Claim claimSignature stores to stop a repeat. Separately, recordFailure counts failures
 * per address and lockout turns the count into a wait. Times are microseconds from the injected
 * clock.
 */
#include "request_guard.h"

#include "api_request.h"
#include "api_token.h"
#include "db_connection.h"
#include "protocol/api_protocol.h"
#include "protocol/clock.h"
#include "protocol/timestamps.h"
#include "request_refused.h"

#include <QVariant>

#include <openssl/crypto.h>

using namespace Qt::StringLiterals;
using namespace std::chrono;

namespace {

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not reveal
// how much of a signature was right. It needs equal lengths, hence the size test first.
bool sameSignature(const QByteArray& presented, const QString& expected)
{
    const QByteArray wanted = expected.toLatin1();
    if (presented.size() != wanted.size())
        return false;
    return CRYPTO_memcmp(presented.constData(), wanted.constData(), std::size_t(wanted.size())) == 0;
}

constexpr qsizetype kMaxDeviceIdLength = 256;

} // namespace

RequestGuard::RequestGuard(Settings settings, Clock& clock)
    : m_settings(settings)
    , m_clock(clock)
{
}

SenderRecord RequestGuard::identify(DbConnection& db, const ApiRequest& request) const
{
    const QString token = QString::fromUtf8(request.header(ApiProtocol::kHeaderAuthToken));
    const QString deviceId = QString::fromUtf8(request.header(ApiProtocol::kHeaderDeviceId));
    // Nothing is refused here: a malformed token becomes an empty selector and an overlong device
    // id an empty one, and the lookup by address still goes ahead.
    return AccountStore::sender(db, ApiToken::selectorOf(token).value_or(QString()),
                                deviceId.size() <= kMaxDeviceIdLength ? deviceId : QString(), request.clientAddress);
}

Account RequestGuard::checkToken(const SenderRecord& sender, const ApiRequest& request) const
{
    const QString token = QString::fromUtf8(request.header(ApiProtocol::kHeaderAuthToken));
    if (token.isEmpty())
        throw RequestRefused::badCredentials(u"The request carries no API token"_s);
    // The selector only finds the account; the whole token must still match the stored hash. Both
    // failures give one message, so a caller cannot tell an unknown selector from a wrong token.
    if (!sender.account || !ApiToken::matches(token, sender.tokenHash))
        throw RequestRefused::badCredentials(u"The API token is not valid"_s);
    return *sender.account;
}

bool RequestGuard::isGenuine(const SenderRecord& sender, const ApiRequest& request) const
{
    const QString token = QString::fromUtf8(request.header(ApiProtocol::kHeaderAuthToken));
    // The token is hashed whether or not its selector named an account, so that a locked-out
    // caller learns nothing about selectors from the time a refusal takes.
    const bool tokenMatches = ApiToken::matches(token, sender.tokenHash);
    if (!tokenMatches || !sender.account || token.isEmpty())
        return false;
    const QString timestamp = QString::fromUtf8(request.header(ApiProtocol::kHeaderTimestamp));
    const QByteArray signature = request.header(ApiProtocol::kHeaderSignature).trimmed();
    return !timestamp.isEmpty() && !signature.isEmpty() &&
           sameSignature(signature, ApiProtocol::signature(token, timestamp, request.body));
}

RequestGuard::Caller RequestGuard::checkSigned(const SenderRecord& sender, const ApiRequest& request) const
{
    // A revoked device hears so whatever its clock says and whatever token it holds: the token is
    // often rotated along with the revocation, and the device must still learn to erase its data.
    if (sender.device && sender.device->isRevoked())
        throw RequestRefused::revoked();
    Caller caller;
    caller.account = checkToken(sender, request);
    const QString token = QString::fromUtf8(request.header(ApiProtocol::kHeaderAuthToken));

    const QString timestamp = QString::fromUtf8(request.header(ApiProtocol::kHeaderTimestamp));
    const QByteArray signature = request.header(ApiProtocol::kHeaderSignature).trimmed();
    if (timestamp.isEmpty() || signature.isEmpty())
        throw RequestRefused::badCredentials(u"The request is not signed"_s);
    if (!sameSignature(signature, ApiProtocol::signature(token, timestamp, request.body)))
        throw RequestRefused::badCredentials(u"The request signature does not match"_s);

    caller.deviceId = QString::fromUtf8(request.header(ApiProtocol::kHeaderDeviceId));
    if (caller.deviceId.isEmpty() || caller.deviceId.size() > kMaxDeviceIdLength)
        throw RequestRefused::invalid(u"The request carries no valid device-id"_s);
    caller.device = sender.device;

    // Only a genuine request gets this far, so the window and the replay memory cannot be
    // filled by strangers.
    const std::optional<qint64> signedAt = parseIsoTimestampMicros(timestamp);
    if (!signedAt)
        throw RequestRefused::invalid(u"X-Request-Timestamp is not an ISO 8601 time"_s);
    const qint64 window = duration_cast<microseconds>(m_settings.timestampWindow).count();
    const qint64 now = m_clock.nowMicrosecondsSinceEpoch();
    // Both directions count, and the edges still pass: with a window of 5 minutes and the server
    // at 12:00, times from 11:55 to 12:05 are accepted.
    if (*signedAt < now - window || *signedAt > now + window)
        throw RequestRefused(
            ApiResult::error(400, ApiProtocol::kInvalidRequest,
                             u"The request time is more than %1 minutes away from the server's clock"_s.arg(
                                 m_settings.timestampWindow.count())));
    caller.requestTimeUs = *signedAt;
    return caller;
}

RequestGuard::Claim RequestGuard::claimOf(const ApiRequest& request, const Caller& caller) const
{
    const qint64 window = duration_cast<microseconds>(m_settings.timestampWindow).count();
    // The claim lasts as long as checkSigned would accept the timestamp: signed at 12:00 with a
    // window of 5 minutes, it expires at 12:05, after which the window refuses the request by
    // itself. A shorter life would let a repeat in. The header is trimmed as in checkSigned, so
    // the text stored is the text compared.
    return {QString::fromLatin1(request.header(ApiProtocol::kHeaderSignature).trimmed()),
            caller.requestTimeUs + window};
}

void RequestGuard::claimSignature(DbConnection& db, const Claim& claim)
{
    // The insert is test and record in one step: a signature already stored hits the conflict, no
    // row is written and the count is not 1. A separate lookup first could let two simultaneous
    // repeats both pass.
    if (db.write(u"INSERT INTO used_signatures (signature, expires_us) VALUES (?, ?) "
                 "ON CONFLICT (signature) DO NOTHING"_s,
                 {claim.signature, claim.expiresUs}) != 1)
        throw replayRefused();
}

RequestRefused RequestGuard::replayRefused()
{
    return RequestRefused(
        ApiResult::error(400, ApiProtocol::kInvalidRequest, u"This request signature has been used already"_s));
}

std::chrono::milliseconds RequestGuard::delayAfter(int failures) const
{
    const int beyond = failures - m_settings.failureAllowance;
    if (beyond <= 0)
        return milliseconds(0);
    milliseconds delay = m_settings.failureDelay;
    // With the defaults, failure 10 costs nothing, failure 11 costs 1 second, 12 costs 2, 13 costs
    // 4, and from the 20th on the maximum of 5 minutes holds (512 seconds, cut). Stopping at the
    // maximum also keeps a large count from overflowing the delay.
    for (int i = 1; i < beyond && delay < m_settings.maxFailureDelay; ++i)
        delay *= 2;
    return std::min(delay, m_settings.maxFailureDelay);
}

std::optional<std::chrono::milliseconds> RequestGuard::lockout(const SenderRecord& sender) const
{
    if (sender.failures == 0)
        return std::nullopt;
    const qint64 now = m_clock.nowMicrosecondsSinceEpoch();
    // The window runs from the first failure counted, so once that is older the address is free
    // even if its last failure is recent.
    if (sender.firstFailureUs < now - duration_cast<microseconds>(m_settings.failureWindow).count())
        return std::nullopt;
    const qint64 until = sender.lastFailureUs + duration_cast<microseconds>(delayAfter(sender.failures)).count();
    if (until <= now)
        return std::nullopt;
    // The cast drops fractions of a millisecond; the added one keeps the wait from ending early or
    // being reported as 0.
    return duration_cast<milliseconds>(microseconds(until - now)) + milliseconds(1);
}

void RequestGuard::recordFailure(DbConnection& db, const QString& address) const
{
    const qint64 now = m_clock.nowMicrosecondsSinceEpoch();
    // Both CASE expressions below compare this start with first_us as stored before the update, so
    // the count and its first time are reset together or not at all.
    const qint64 windowStart = now - duration_cast<microseconds>(m_settings.failureWindow).count();
    // A failure after the window has passed starts a new count.
    db.run(u"INSERT INTO auth_failures (address, failures, first_us, last_us) VALUES (?, 1, ?, ?) "
           "ON CONFLICT (address) DO UPDATE SET "
           "failures = CASE WHEN auth_failures.first_us < ? THEN 1 ELSE auth_failures.failures + 1 END, "
           "first_us = CASE WHEN auth_failures.first_us < ? THEN excluded.first_us ELSE auth_failures.first_us END, "
           "last_us = excluded.last_us"_s,
           {address, now, now, windowStart, windowStart});
}

void RequestGuard::purgeExpired(DbConnection& db) const
{
    const qint64 now = m_clock.nowMicrosecondsSinceEpoch();
    db.run(u"DELETE FROM used_signatures WHERE expires_us < ?"_s, {now});
    // Once the window plus the longest delay (20 minutes by default) has passed since the last
    // failure, no lockout can still be running and the next failure would start a new count.
    const qint64 forgotten =
        now - duration_cast<microseconds>(m_settings.failureWindow + m_settings.maxFailureDelay).count();
    db.run(u"DELETE FROM auth_failures WHERE last_us < ?"_s, {forgotten});
}
