#include "context/app_context.h"

#include "platform/authenticator.h"
#include "platform/clipboard.h"
#include "protocol/clock.h"
#include "platform/device_info_provider.h"
#include "platform/file_dialogs.h"
#include "platform/preferences_store.h"
#include "protocol/random_source.h"
#include "platform/secure_store.h"
#include "store/database_helper.h"

AppContext::AppContext(Services services)
    : m_services(std::move(services))
{
}

AppContext::~AppContext() = default;

Clock& AppContext::clock() const
{
    return m_services.clock ? *m_services.clock : systemClock();
}

RandomSource& AppContext::random() const
{
    return m_services.random ? *m_services.random : systemRandom();
}
