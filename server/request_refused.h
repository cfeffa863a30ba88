#pragma once

#include "api_result.h"

#include <exception>

// A request the server answers with a refusal: an error code of the API, or the revoked-device
// reply. Refusals of the caller's credentials count towards slowing that address down.
class RequestRefused : public std::exception
{
public:
    enum class Kind { Request, Credentials };

    RequestRefused(ApiResult result, Kind kind = Kind::Request);

    static RequestRefused invalid(const QString& message);        // 400, 1001
    static RequestRefused tooLarge(qint64 limit);                 // 413, 1001
    static RequestRefused badCredentials(const QString& message); // 401, 2001, counted
    static RequestRefused notRegistered();                        // 401, 2001
    static RequestRefused vaultConflict();                        // 409, 5001
    static RequestRefused deviceOfAnotherAccount();               // 409, 5002
    static RequestRefused keyGenerationChanged();                 // 409, 4001
    static RequestRefused vaultChangedDuringMove();               // 409, 4002
    static RequestRefused keyMoveIncomplete(const QString& what); // 409, 4003
    static RequestRefused clientOutdated();                       // 409, 4004
    static RequestRefused revoked();                              // 403 text

    const ApiResult& result() const { return m_result; }
    bool isCredentialFailure() const { return m_kind == Kind::Credentials; }
    const char* what() const noexcept override { return "request refused"; }

private:
    ApiResult m_result;
    Kind m_kind;
};
