#include "screens/vault_sync.h"

#include "context/app_context.h"
#include "device/data_wipe_service.h"
#include "protocol/errors.h"
#include "screens/welcome_screen.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/ui_context.h"
#include "shell/vault_session.h"
#include "sync/sync_controller.h"
#include "utils/console.h"

#include <QCoroTimer>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace {

// The server revoked this device: its data goes, and the welcome screen stands alone.
QCoro::Task<> carryOutWipeOrder(UiContext& ui, QPointer<Navigator> window)
{
    ui.notices.show(u"Este dispositivo ha sido desvinculado. Borrando datos locales..."_s, NoticeColour::Warning,
                    std::chrono::seconds(3));
    co_await QCoro::sleepFor(ui.app.scaled(std::chrono::seconds(3)));
    if (!window)
        co_return;
    try {
        DataWipeService wipe(ui.app);
        auto wiped = wipe.wipeAllData();
        co_await wiped;
    } catch (const std::exception& e) {
        consoleLine(u"Error al borrar los datos locales: "_s + errorText(e));
        co_return;
    }
    if (!window)
        co_return;
    // There is no vault any more, whatever page was shown.
    ui.session.close();
    ui.navigator.removeAllAndShow(new WelcomeScreen(ui));
}

} // namespace

SyncController& vaultSync(UiContext& ui)
{
    QObject* scope = ui.session.scope();
    if (auto* existing = scope->findChild<SyncController*>(QString(), Qt::FindDirectChildrenOnly))
        return *existing;
    auto* controller = new SyncController(ui.app, scope);
    // The window (and with it the UiContext) may be gone when a late order arrives.
    controller->setWipeHandler([&ui, window = QPointer<Navigator>(&ui.navigator)] {
        if (window)
            carryOutWipeOrder(ui, window);
    });
    return *controller;
}
