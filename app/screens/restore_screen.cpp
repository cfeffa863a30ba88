#include "screens/restore_screen.h"

#include "context/app_context.h"
#include "device/device_info_service.h"
#include "protocol/errors.h"
#include "screens/busy_button_stack.h"
#include "screens/centred_column.h"
#include "screens/home_page.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/theme.h"
#include "shell/ui_context.h"
#include "shell/vault_session.h"
#include "shell/widgets/page_header.h"
#include "shell/widgets/text_field.h"
#include "sync/restore_service.h"
#include "utils/console.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// A C++ exception carries no trace of the calls it came through; the console line names the kind
// of error and the step that caught it, which is what tells a cloud refusal from a local fault.
QString traceOf(const std::exception& error)
{
    const char* kind = dynamic_cast<const ApiException*>(&error) ? "ApiException"
                       : dynamic_cast<const AppError*>(&error)   ? "AppError"
                                                                 : "std::exception";
    return QString::fromLatin1(kind) + u" at RestoreScreen::restoreAndSync"_s;
}

} // namespace

RestoreScreen::RestoreScreen(UiContext& ui, QWidget* parent)
    : QWidget(parent)
    , m_ui(ui)
{
    setObjectName(u"restoreScreen"_s);

    auto* column = CentredColumn::underHeader(this, u"Restaurar desde la Nube"_s);
    auto* header = findChild<PageHeader*>(QString(), Qt::FindDirectChildrenOnly);
    connect(header->addBackButton(), &QToolButton::clicked, this, &RestoreScreen::goBack);

    column->addParagraph(u"Introduce tu token de API y tu contraseña maestra para sincronizar este dispositivo."_s,
                         u"restoreExplanation"_s);

    auto* tokenField = new TextField(u"Token de API"_s, column);
    m_token = tokenField->lineEdit();
    m_token->setObjectName(u"apiTokenInput"_s);
    auto* passwordField = new TextField(u"Contraseña Maestra"_s, column);
    passwordField->setMasked(true);
    m_password = passwordField->lineEdit();
    m_password->setObjectName(u"masterPasswordInput"_s);

    m_restore = new BusyButtonStack(u"Restaurar y Sincronizar"_s, u"restoreButton"_s, column);
    m_back = new QPushButton(u"Volver a la pantalla anterior"_s, column);
    m_back->setObjectName(u"returnButton"_s);
    Theme::setVariant(m_back, Theme::ButtonVariant::Outlined);

    auto* content = column->content();
    content->addSpacing(Theme::kSpaceS);
    content->addWidget(tokenField);
    content->addWidget(passwordField);
    content->addSpacing(Theme::kSpaceS);
    content->addWidget(m_restore);
    content->addWidget(m_back);

    // Only the button starts the restore; Enter in a field does nothing.
    connect(m_restore->button(), &QPushButton::clicked, this, [this] { restoreAndSync(); });
    connect(m_back, &QPushButton::clicked, this, &RestoreScreen::goBack);
    Navigator::setFirstFocus(this, m_token);
}

void RestoreScreen::goBack()
{
    // A second click that arrives after the first one has already closed the page must not
    // close the page beneath.
    if (m_ui.navigator.currentPage() == this)
        m_ui.navigator.pop();
}

// While a restore runs, one busy indicator stands where both buttons were; the fields stay
// editable.
void RestoreScreen::setBusy(bool busy)
{
    m_restore->setBusy(busy);
    m_back->setVisible(!busy);
}

QCoro::Task<> RestoreScreen::restoreAndSync()
{
    if (m_token->text().isEmpty() || m_password->text().isEmpty()) {
        m_ui.notices.show(u"Por favor, completa todos los campos."_s);
        co_return;
    }

    setBusy(true);
    const QString token = m_token->text();
    const QString password = m_password->text();
    QPointer<RestoreScreen> self(this);
    UiContext& ui = m_ui; // outlives the page; the restore finishes even if the page goes
    try {
        const DeviceInfoService deviceInfo(ui.app.deviceInfo(), ui.app.clock());
        const QString deviceId = deviceInfo.getDeviceIdentifier();
        QCoro::Task<VaultKey> restore =
            RestoreService::restoreFromCloud(ui.app, token, password, deviceId, deviceInfo.getOperatingSystem());
        VaultKey key = co_await std::move(restore);
        if (!self)
            co_return;
        ui.session.open();
        ui.navigator.replace(new MyHomePage(ui, MyHomePage::kTitle, std::move(key)));
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        consoleLine(u"ERROR CAPTURADO: "_s + errorText(e));
        consoleLine(u"STACKTRACE: "_s + traceOf(e));
        ui.notices.show(u"Error al restaurar: "_s + errorText(e));
    }
    if (self)
        setBusy(false);
}
