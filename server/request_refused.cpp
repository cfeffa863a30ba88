/*
 * Builds the refusals a request can end in, each wrapping an ApiResult with its reply. Status 400
 * or 413 marks a request that is itself unfit, 401 one whose token or device is not accepted, and
 * 409 one at odds with the state of the account, its vault or the program. The named functions
 * only return the object; the caller has to throw it.
 */
#include "request_refused.h"

#include "protocol/api_protocol.h"

using namespace Qt::StringLiterals;

RequestRefused::RequestRefused(ApiResult result, Kind kind)
    : m_result(std::move(result))
    , m_kind(kind)
{
}

RequestRefused RequestRefused::invalid(const QString& message)
{
    return RequestRefused(ApiResult::error(400, ApiProtocol::kInvalidRequest, message));
}

RequestRefused RequestRefused::tooLarge(qint64 limit)
{
    // Shares its code with invalid(), so a client that must tell the two apart has the status 413
    // to go by.
    return RequestRefused(ApiResult::error(413, ApiProtocol::kInvalidRequest,
                                           u"The request body is larger than the limit of %1 bytes"_s.arg(limit)));
}

RequestRefused RequestRefused::badCredentials(const QString& message)
{
    // The one refusal here marked Kind::Credentials; the others keep the constructor's default
    // kind.
    return RequestRefused(ApiResult::error(401, ApiProtocol::kInvalidToken, message), Kind::Credentials);
}

RequestRefused RequestRefused::notRegistered()
{
    // Same status and code as badCredentials, but without its kind: what is lacking is the
    // device's registration, not a valid token.
    return RequestRefused(ApiResult::error(401, ApiProtocol::kInvalidToken,
                                           u"This device is not registered with this account; connect it again"_s));
}

RequestRefused RequestRefused::vaultConflict()
{
    return RequestRefused(ApiResult::error(409, ApiProtocol::kVaultConflict,
                                           u"The vault of this account has another salt and verification hash"_s));
}

RequestRefused RequestRefused::deviceOfAnotherAccount()
{
    return RequestRefused(ApiResult::error(409, ApiProtocol::kDeviceOfAnotherAccount,
                                           u"This device is registered with another account"_s));
}

RequestRefused RequestRefused::keyGenerationChanged()
{
    return RequestRefused(
        ApiResult::error(409, ApiProtocol::kKeyGenerationChanged, u"The vault's master key has changed"_s));
}

RequestRefused RequestRefused::vaultChangedDuringMove()
{
    return RequestRefused(ApiResult::error(409, ApiProtocol::kVaultChangedDuringMove,
                                           u"The vault changed since this device's last synchronisation"_s));
}

RequestRefused RequestRefused::keyMoveIncomplete(const QString& what)
{
    // `what` is appended unchanged, so it has to read as the end of this sentence.
    return RequestRefused(ApiResult::error(409, ApiProtocol::kKeyMoveIncomplete,
                                           u"The key move does not hold the whole vault: "_s + what));
}

// In the words the program shows for this code: the refused device predates it, and whoever reads
// the reply there (a log, a support request) should read what to do.
RequestRefused RequestRefused::clientOutdated()
{
    return RequestRefused(
        ApiResult::error(409, ApiProtocol::kClientOutdated, u"Actualiza el programa para sincronizar."_s));
}

RequestRefused RequestRefused::revoked()
{
    // ApiResult supplies the whole reply, so a change to its status or wording belongs there.
    return RequestRefused(ApiResult::revoked());
}
