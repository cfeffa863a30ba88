#include "device/data_wipe_service.h"

#include "context/app_context.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "platform/secure_store.h"
#include "store/database_helper.h"

#include <QCoroFuture>

DataWipeService::DataWipeService(AppContext& context)
    : m_context(context)
{
}

QCoro::Task<> DataWipeService::wipeAllData()
{
    // The context outlives the wipe; this service may be a temporary that is gone after the first wait.
    AppContext& context = m_context;
    context.preferences().clear();
    co_await context.database().closeAndDeleteDatabase();
    co_await context.secureStore().remove(QString::fromLatin1(SecureKeys::kMasterPasswordForBiometric));
}
