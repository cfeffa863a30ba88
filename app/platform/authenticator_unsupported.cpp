/*
 * Supplies the authenticator that refuses everything, for builds without a system verifier.
 */
#include "platform/authenticator.h"

std::unique_ptr<Authenticator> createSystemAuthenticator()
{
    return std::make_unique<UnsupportedAuthenticator>();
}
