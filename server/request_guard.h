#pragma once

#include "account_store.h"
#include "request_refused.h"

#include <QString>

#include <chrono>
#include <optional>

class Clock;
class DbConnection;
struct ApiRequest;

// The checks every request passes before its endpoint sees it, and the slowing down of
// addresses that keep failing them. Everything it remembers lives in the database, so that
// several server processes share it.
class RequestGuard
{
public:
    struct Settings
    {
        std::chrono::minutes timestampWindow{5};
        // Failures an address may make within the window before it is slowed down.
        int failureAllowance = 10;
        std::chrono::minutes failureWindow{15};
        // After the allowance, each further failure locks the address out for this long, doubled
        // per failure up to the maximum.
        std::chrono::milliseconds failureDelay{1000};
        std::chrono::milliseconds maxFailureDelay{std::chrono::minutes(5)};
    };

    // Who sent a signed request, once it has been found genuine.
    struct Caller
    {
        Account account;
        QString deviceId;
        std::optional<Device> device; // as registered, when it is
        qint64 requestTimeUs = 0;     // the device's clock when it signed
    };

    RequestGuard(Settings settings, Clock& clock);

    // What the database knows of the request's token, device and address.
    SenderRecord identify(DbConnection& db, const ApiRequest& request) const;
    // How long the sender's address must still wait, or nullopt when it may be served.
    std::optional<std::chrono::milliseconds> lockout(const SenderRecord& sender) const;
    // The account of the request's "auth-token"; refuses (2001) an unknown or malformed token.
    Account checkToken(const SenderRecord& sender, const ApiRequest& request) const;
    // Whether the request carries its account's token and a signature made with it over its
    // timestamp and body; nothing else is checked and nothing remembered. Cheap (a hash and an
    // HMAC), so that a locked-out address still lets such requests through.
    bool isGenuine(const SenderRecord& sender, const ApiRequest& request) const;
    // A signed request: a "device-id" that is not revoked (403, checked before the token, which
    // may have been rotated since), token, HMAC over timestamp ":" body, and a timestamp within
    // the window of the server's clock. Refuses with RequestRefused.
    Caller checkSigned(const SenderRecord& sender, const ApiRequest& request) const;
    // A genuine request's signature, to be remembered until it leaves the window.
    struct Claim
    {
        QString signature;
        qint64 expiresUs = 0;
    };
    Claim claimOf(const ApiRequest& request, const Caller& caller) const;
    // Remembers the signature; refuses one seen before. Call it inside the transaction that does
    // the request's work, so that a request either counts or is undone.
    static void claimSignature(DbConnection& db, const Claim& claim);
    // The refusal of a signature seen before. Only the token's holder can make the signature, and
    // the network stack sends a request again when its reply was lost: a repeat is no failed attempt
    // of the address.
    static RequestRefused replayRefused();

    void recordFailure(DbConnection& db, const QString& address) const;
    // Drops signatures that have left the window and failures that have aged out.
    void purgeExpired(DbConnection& db) const;

    const Settings& settings() const { return m_settings; }

private:
    std::chrono::milliseconds delayAfter(int failures) const;

    Settings m_settings;
    Clock& m_clock;
};
