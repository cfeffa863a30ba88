#include "context/app_context.h"

#include "platform/authenticator.h"
#include "platform/clipboard.h"
#include "platform/device_info_provider.h"
#include "platform/file_dialogs.h"
#include "platform/preferences_store.h"
#include "platform/secure_store.h"
#include "protocol/clock.h"
#include "protocol/random_source.h"
#include "store/database_helper.h"

#include <stdexcept>

AppContext::AppContext(Services services)
    : m_services(std::move(services))
{
    if (!m_services.clock || !m_services.random)
        throw std::logic_error("AppContext: a clock and a random source are required");
}

AppContext::~AppContext() = default;
