#pragma once

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QString>

class QAbstractButton;
class QApplication;
class QLabel;
class QPainter;
class QRectF;
class QToolButton;
class QWidget;

// The look of the whole program in one place: a light colour scheme grown from one seed colour
// (blue-grey), one set of spacings and radii, text roles, button variants and the drawn icons.
namespace Theme {

inline constexpr QRgb kSeedColour = 0xFF607D8B; // blue-grey

struct Scheme
{
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
    QColor outline, outlineVariant;
    QColor inverseSurface, onInverseSurface, inversePrimary;
    QColor scrim, shadow;
    // Notice colours: success green, warning orange (failure is `error`'s red), and the text set on
    // the warning's orange.
    QColor success, warning, failure;
    QColor onWarning;
};

// The scheme generated from the seed colour.
const Scheme& scheme();
Scheme schemeFromSeed(const QColor& seed);

inline constexpr int kSpaceXs = 4;
inline constexpr int kSpaceS = 8;
inline constexpr int kSpaceM = 12;
inline constexpr int kSpaceL = 16;
inline constexpr int kSpaceXl = 24;
inline constexpr int kSpaceXxl = 32;

inline constexpr int kRadiusS = 8;
inline constexpr int kRadiusM = 12;
inline constexpr int kRadiusL = 16;
inline constexpr int kRadiusXl = 28;

inline constexpr int kDialogPadding = 24;
inline constexpr int kPageMaxWidth = 720;
inline constexpr int kFormMaxWidth = 420;
inline constexpr int kControlHeight = 40;

// Style, palette, fonts, style sheet and window icon for the whole application. Safe to call again.
void apply(QApplication& application);

// The application's style sheet: app/shell/style/app.qss with each name between two at signs in it
// replaced by that name's value under `scheme`.
QString styleSheet(const Scheme& scheme);
// The style sheet as written, names and all.
QString styleSheetTemplate();
// The value of each name the style sheet may use, under `scheme` (names without their at signs).
QHash<QString, QString> styleSheetValues(const Scheme& scheme);

enum class TextRole { Display, Headline, Title, TitleSmall, Body, BodySmall, Overline, Muted, OnDark };
void setRole(QLabel* label, TextRole role);

enum class ButtonVariant { Filled, Tonal, Outlined, Text, Danger, DangerText, Warning };
void setVariant(QAbstractButton* button, ButtonVariant variant);

enum class Icon {
    Add,
    Api,
    Back,
    Category,
    Check,
    CheckCircle,
    Clear,
    Close,
    CloudDownload,
    Copy,
    Delete,
    Download,
    Edit,
    ExpandMore,
    File,
    Fingerprint,
    Folder,
    Generate,
    Key,
    LibraryAdd,
    Lock,
    Logout,
    QrCode,
    RuleFolder,
    Search,
    Settings,
    Shield,
    Sync,
    Timer,
    UploadFile,
    Visibility,
    VisibilityOff,
    Warning,
};

// A drawn icon, crisp at any size; an invalid colour means the scheme's onSurfaceVariant.
QIcon icon(Icon which, QColor colour = {});
// A round icon-only button.
QToolButton* iconButton(Icon which, const QString& toolTip, const QString& objectName, QWidget* parent = nullptr);

QIcon appIcon();
void paintAppIcon(QPainter& painter, const QRectF& rect);
// The same drawing as an SVG document on a 24×24 grid, for the desktop's icon theme.
QByteArray appIconSvg();

} // namespace Theme
