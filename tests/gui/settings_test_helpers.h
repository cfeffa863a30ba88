#pragma once

// Shared steps of the settings tests: a vault on disk, the settings screen over the home page, and
// the dialogs a person meets there.

#include "screen_harness.h"

#include "platform/pref_keys.h"
#include "screens/home_page.h"
#include "screens/settings_screen.h"
#include "screens/settings_tile.h"
#include "shell/widgets/page_header.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace SettingsTest {

// Made with the reference tool, independently of this program:
//   echo -n '<password>' | argon2 0123456789abcdef -id -t 10 -m 16 -p 4 -l 32 -r   (then SHA-256, base64)
inline const QString kPassword = QStringLiteral("correcto");
inline const QString kSalt = QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZg==");
inline const QString kHash = QStringLiteral("MA5dod8jop0+BArIHXysiE0b12gA832rFkgD2WlWsHk=");
// The same for a password with blanks at both ends.
inline const QString kBlankEdgedPassword = QStringLiteral(" clave con blancos ");
inline const QString kBlankEdgedHash = QStringLiteral("bUf91Ny58ceisLPpoQE/O+6q8TAk08SJluNWnXRJ/xE=");

// A set-up vault for the master password above; a null salt or hash is left out.
inline void storeVault(ScreenHarness& h, const QString& hash = kHash, const QString& salt = kSalt)
{
    h.ctx.preferences->setBool(QString::fromLatin1(Prefs::kIsSetupComplete), true);
    if (!salt.isNull())
        h.ctx.preferences->setString(QString::fromLatin1(Prefs::kMasterSalt), salt);
    if (!hash.isNull())
        h.ctx.preferences->setString(QString::fromLatin1(Prefs::kMasterHash), hash);
    h.ctx.preferences->setString(QString::fromLatin1(Prefs::kDeviceId), QStringLiteral("ZGlzcG9zaXRpdm8="));
}

// The home page for `key`, then the settings screen from its settings button, with its opening
// loads done. Tests with a stored token open it over a bare page instead (`overHome` false): the
// home page would start synchronising with the token.
inline SettingsScreen* openSettings(ScreenHarness& h, const VaultKey& key, bool overHome = true)
{
    if (overHome) {
        if (!h.openHome(key))
            return nullptr;
        h.click(h.find(QStringLiteral("settingsButton")));
    } else {
        auto* bare = new QWidget;
        bare->setObjectName(QStringLiteral("barePage"));
        h.window.showFirstPage(bare);
        h.navigator().push(new SettingsScreen(h.ui(), key));
    }
    if (!h.waitForPage(QStringLiteral("settingsScreen"), 10000))
        return nullptr;
    auto* tile = h.find<SettingsTile>(QStringLiteral("apiTokenTile"));
    if (!QTest::qWaitFor([&] { return tile->subtitle() != QStringLiteral("Cargando..."); }, 10000))
        return nullptr;
    return static_cast<SettingsScreen*>(h.page());
}

inline SettingsTile* tile(ScreenHarness& h, const QString& name)
{
    return h.page() ? h.page()->findChild<SettingsTile*>(name) : nullptr;
}

inline QString dialogTitle(ScreenHarness& h)
{
    auto* title = h.find<QLabel>(QStringLiteral("dialogTitle"));
    return title ? title->text() : QString();
}

// A click on the dimmed page beside the top dialog.
inline void clickOutsideDialog(ScreenHarness& h)
{
    QWidget* layer = h.dialog();
    while (layer && layer->objectName() != QStringLiteral("dialogLayer"))
        layer = layer->parentWidget();
    if (layer)
        ScreenHarness::click(layer, QPoint(4, 4));
}

// The three ways to leave a dialog without answering it.
enum class Dismissal { CancelButton, Escape, OutsideClick };

inline void dismiss(ScreenHarness& h, Dismissal how)
{
    switch (how) {
    case Dismissal::CancelButton:
        ScreenHarness::click(h.find(QStringLiteral("cancelButton")));
        break;
    case Dismissal::Escape:
        QTest::keyClick(h.dialog()->focusWidget() ? h.dialog()->focusWidget() : h.dialog(), Qt::Key_Escape);
        break;
    case Dismissal::OutsideClick:
        clickOutsideDialog(h);
        break;
    }
}

} // namespace SettingsTest

Q_DECLARE_METATYPE(SettingsTest::Dismissal)
