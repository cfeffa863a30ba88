/*
 * Offers the two ways to get a vault and leads to the page for each. The constructor builds the
 * icon, heading and buttons inside a centred column; each click then creates the next page and
 * hands it to the navigator. Both pages receive the same UiContext, which this page only refers to
 * and which must outlive it.
 */
#include "screens/welcome_screen.h"

#include "screens/centred_column.h"
#include "screens/restore_screen.h"
#include "screens/setup_screen.h"
#include "shell/navigator.h"
#include "shell/theme.h"
#include "shell/ui_context.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

WelcomeScreen::WelcomeScreen(UiContext& ui, QWidget* parent)
    : QWidget(parent)
    , m_ui(ui)
{
    setObjectName(u"welcomeScreen"_s);

    auto* column = new CentredColumn(this);

    auto* icon = new QLabel(column);
    icon->setObjectName(u"welcomeIcon"_s);
    icon->setPixmap(Theme::icon(Theme::Icon::Shield, Theme::scheme().primary).pixmap(96, 96));
    icon->setAlignment(Qt::AlignCenter);

    auto* heading = new QLabel(u"Bienvenido a tu Gestor de Contraseñas"_s, column);
    heading->setObjectName(u"welcomeHeading"_s);
    Theme::setRole(heading, Theme::TextRole::Headline);
    heading->setAlignment(Qt::AlignCenter);
    heading->setWordWrap(true);

    // The icon takes the colour meant for content on a filled button; the outlined button below
    // has no fill, so its icon uses the primary colour itself.
    auto* create = new QPushButton(Theme::icon(Theme::Icon::LibraryAdd, Theme::scheme().onPrimary),
                                   u"Crear Nueva Bóveda Local"_s, column);
    create->setObjectName(u"createVaultButton"_s);
    Theme::setVariant(create, Theme::ButtonVariant::Filled);

    auto* restore = new QPushButton(Theme::icon(Theme::Icon::CloudDownload, Theme::scheme().primary),
                                    u"Restaurar desde la Nube"_s, column);
    restore->setObjectName(u"restoreVaultButton"_s);
    Theme::setVariant(restore, Theme::ButtonVariant::Outlined);

    // Order on screen is the order of these calls, whatever order the widgets were created in.
    auto* columnLayout = column->content();
    columnLayout->addWidget(icon);
    columnLayout->addSpacing(Theme::kSpaceS);
    columnLayout->addWidget(heading);
    columnLayout->addSpacing(Theme::kSpaceXl);
    columnLayout->addWidget(create);
    columnLayout->addWidget(restore);

    column->placeIn(this);

    connect(create, &QPushButton::clicked, this, &WelcomeScreen::openSetup);
    connect(restore, &QPushButton::clicked, this, &WelcomeScreen::openRestore);
}

// Setup takes the place of this page instead of being stacked on it.
void WelcomeScreen::openSetup()
{
    m_ui.navigator.replace(new SetupScreen(m_ui));
}

// Pushed, not replaced: the welcome page stays beneath the restore page.
void WelcomeScreen::openRestore()
{
    m_ui.navigator.push(new RestoreScreen(m_ui));
}
