#include "shell/theme.h"

#include "shell/drawn_icon_engine.h"
#include "shell/drawn_icon_urls.h"
#include "shell/tonal_palette.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>

#include <cmath>

using namespace Qt::StringLiterals;

namespace Theme {

namespace {

QString css(const QColor& colour)
{
    if (colour.alpha() == 255)
        return colour.name(QColor::HexRgb);
    return u"rgba(%1, %2, %3, %4)"_s.arg(colour.red()).arg(colour.green()).arg(colour.blue()).arg(colour.alpha());
}

QColor withAlpha(QColor colour, double alpha)
{
    colour.setAlphaF(float(alpha));
    return colour;
}

// The colour `overlay` laid over `base` at `opacity`, as a state layer (hover, press) is drawn.
QColor layered(const QColor& base, const QColor& overlay, double opacity)
{
    auto mix = [opacity](int a, int b) { return int(std::lround(a + (b - a) * opacity)); };
    return QColor(mix(base.red(), overlay.red()), mix(base.green(), overlay.green()), mix(base.blue(), overlay.blue()));
}

QString familyForText()
{
    // Fonts made for screens first; whatever the system offers otherwise.
    const QStringList preferred{u"Segoe UI"_s, u"Inter"_s, u"Noto Sans"_s, u"Cantarell"_s, u"Ubuntu"_s,
                                u"DejaVu Sans"_s};
    const QStringList available = QFontDatabase::families();
    for (const QString& family : preferred) {
        if (available.contains(family))
            return family;
    }
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

constexpr int kArrowSize = 20;

QString styleSheet(const Scheme& s)
{
    const QString filledHover = css(layered(s.primary, s.onPrimary, 0.08));
    const QString filledPressed = css(layered(s.primary, s.onPrimary, 0.12));
    const QString tonalHover = css(layered(s.secondaryContainer, s.onSecondaryContainer, 0.08));
    const QString tonalPressed = css(layered(s.secondaryContainer, s.onSecondaryContainer, 0.12));
    const QString dangerHover = css(layered(s.error, s.onError, 0.08));
    const QString warningHover = css(layered(s.warning, s.onWarning, 0.08));
    const QString warningPressed = css(layered(s.warning, s.onWarning, 0.12));
    const QString plainHover = css(withAlpha(s.primary, 0.08));
    const QString plainPressed = css(withAlpha(s.primary, 0.12));
    const QString iconHover = css(withAlpha(s.onSurfaceVariant, 0.08));
    const QString iconPressed = css(withAlpha(s.onSurfaceVariant, 0.12));
    const QString disabledFill = css(withAlpha(s.onSurface, 0.12));
    const QString disabledText = css(withAlpha(s.onSurface, 0.38));

    QString sheet = uR"(
QToolTip { background: %INVERSE%; color: %ONINVERSE%; border: none; padding: 4px 8px; border-radius: 4px; }

QLabel[role="display"] { font-size: 28px; font-weight: bold; color: %ONSURFACE%; }
QLabel[role="headline"] { font-size: 22px; font-weight: bold; color: %ONSURFACE%; }
QLabel[role="title"] { font-size: 19px; font-weight: bold; color: %ONSURFACE%; }
QLabel[role="titleSmall"] { font-size: 15px; font-weight: bold; color: %ONSURFACE%; }
QLabel[role="body"] { font-size: 14px; color: %ONSURFACE%; }
QLabel[role="bodySmall"] { font-size: 12px; color: %ONSURFACEVARIANT%; }
QLabel[role="overline"] { font-size: 11px; font-weight: bold; color: %ONSURFACEVARIANT%; letter-spacing: 1px; }
QLabel[role="muted"] { font-size: 14px; color: %ONSURFACEVARIANT%; }
QLabel[role="onDark"] { font-size: 14px; color: #FFFFFF; }

QPushButton {
    min-height: 40px; padding: 0px 24px; border-radius: 20px; font-weight: bold;
    background: transparent; color: %PRIMARY%; border: 1px solid %OUTLINE%;
    outline: none; /* focus shows as the border below, not as a second frame around the text */
}
QPushButton:hover { background: %PLAINHOVER%; }
QPushButton:pressed { background: %PLAINPRESSED%; }
QPushButton:focus { border: 2px solid %PRIMARY%; padding: 0px 23px; }
QPushButton:disabled { color: %DISABLEDTEXT%; border-color: %DISABLEDFILL%; }

QPushButton[variant="filled"] { background: %PRIMARY%; color: %ONPRIMARY%; border: none; }
QPushButton[variant="filled"]:hover { background: %FILLEDHOVER%; }
QPushButton[variant="filled"]:pressed { background: %FILLEDPRESSED%; }
QPushButton[variant="filled"]:focus { border: 2px solid %ONPRIMARYCONTAINER%; padding: 0px 22px; }
QPushButton[variant="filled"]:disabled { background: %DISABLEDFILL%; color: %DISABLEDTEXT%; }

QPushButton[variant="tonal"] { background: %SECONDARYCONTAINER%; color: %ONSECONDARYCONTAINER%; border: none; }
QPushButton[variant="tonal"]:hover { background: %TONALHOVER%; }
QPushButton[variant="tonal"]:pressed { background: %TONALPRESSED%; }
QPushButton[variant="tonal"]:focus { border: 2px solid %PRIMARY%; padding: 0px 22px; }
QPushButton[variant="tonal"]:disabled { background: %DISABLEDFILL%; color: %DISABLEDTEXT%; }

QPushButton[variant="text"] { border: none; padding: 0px 12px; }
QPushButton[variant="text"]:focus { border: 2px solid %PRIMARY%; padding: 0px 10px; }

QPushButton[variant="danger"] { background: %ERROR%; color: %ONERROR%; border: none; }
QPushButton[variant="danger"]:hover { background: %DANGERHOVER%; }
QPushButton[variant="danger"]:focus { border: 2px solid %ONERRORCONTAINER%; padding: 0px 22px; }
QPushButton[variant="danger"]:disabled { background: %DISABLEDFILL%; color: %DISABLEDTEXT%; }

QPushButton[variant="dangerText"] { border: none; padding: 0px 12px; color: %ERROR%; }
QPushButton[variant="dangerText"]:focus { border: 2px solid %ERROR%; padding: 0px 10px; }

QPushButton[variant="warning"] { background: %WARNING%; color: %ONWARNING%; border: none; }
QPushButton[variant="warning"]:hover { background: %WARNINGHOVER%; }
QPushButton[variant="warning"]:pressed { background: %WARNINGPRESSED%; }
QPushButton[variant="warning"]:focus { border: 2px solid %ONSURFACE%; padding: 0px 22px; }
QPushButton[variant="warning"]:disabled { background: %DISABLEDFILL%; color: %DISABLEDTEXT%; }

QToolButton[iconButton="true"] {
    border: none; border-radius: 20px; min-width: 40px; min-height: 40px; max-width: 40px; max-height: 40px;
    padding: 0px; background: transparent;
}
QToolButton[iconButton="true"]:hover { background: %ICONHOVER%; }
QToolButton[iconButton="true"]:pressed { background: %ICONPRESSED%; }
QToolButton[iconButton="true"]:focus { border: 2px solid %PRIMARY%; }

QLineEdit, QPlainTextEdit, QTextEdit {
    border: 1px solid %OUTLINE%; border-radius: 8px; padding: 8px 12px; background: %LOWEST%;
    color: %ONSURFACE%; selection-background-color: %PRIMARYCONTAINER%; selection-color: %ONPRIMARYCONTAINER%;
    font-size: 14px;
}
QLineEdit { min-height: 22px; lineedit-password-character: 8226; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %PRIMARY%; padding: 7px 11px; }
QLineEdit:read-only, QPlainTextEdit:read-only { color: %ONSURFACEVARIANT%; }
QLineEdit:disabled, QPlainTextEdit:disabled { color: %DISABLEDTEXT%; border-color: %DISABLEDFILL%; }

QComboBox {
    border: 1px solid %OUTLINE%; border-radius: 8px; padding: 8px 12px; background: %LOWEST%; color: %ONSURFACE%;
    min-height: 22px; font-size: 14px;
}
QComboBox:focus { border: 2px solid %PRIMARY%; padding: 7px 11px; }
QComboBox:disabled { color: %DISABLEDTEXT%; border-color: %DISABLEDFILL%; }
QComboBox::drop-down { border: none; width: 32px; }
QComboBox::down-arrow { image: url("%ARROW%"); width: %ARROWSIZE%px; height: %ARROWSIZE%px; }
QComboBox::down-arrow:disabled { image: url("%ARROWDISABLED%"); }
QComboBox QAbstractItemView {
    border: 1px solid %OUTLINEVARIANT%; background: %CONTAINER%; color: %ONSURFACE%;
    selection-background-color: %SECONDARYCONTAINER%; selection-color: %ONSECONDARYCONTAINER%; padding: 4px;
    outline: none;
}

QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget#qt_scrollarea_viewport, QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: %OUTLINEVARIANT%; border-radius: 3px; min-height: 32px; }
QScrollBar::handle:vertical:hover { background: %OUTLINE%; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: %OUTLINEVARIANT%; border-radius: 3px; min-width: 32px; }
QScrollBar::handle:horizontal:hover { background: %OUTLINE%; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
)"_s;

    const std::pair<const char16_t*, QString> substitutions[] = {
        {u"%INVERSE%", css(s.inverseSurface)},
        {u"%ONINVERSE%", css(s.onInverseSurface)},
        {u"%ONSURFACEVARIANT%", css(s.onSurfaceVariant)},
        {u"%ONSURFACE%", css(s.onSurface)},
        {u"%ONPRIMARYCONTAINER%", css(s.onPrimaryContainer)},
        {u"%PRIMARYCONTAINER%", css(s.primaryContainer)},
        {u"%ONPRIMARY%", css(s.onPrimary)},
        {u"%PRIMARY%", css(s.primary)},
        {u"%ONSECONDARYCONTAINER%", css(s.onSecondaryContainer)},
        {u"%SECONDARYCONTAINER%", css(s.secondaryContainer)},
        {u"%ONERRORCONTAINER%", css(s.onErrorContainer)},
        {u"%ONERROR%", css(s.onError)},
        {u"%ERROR%", css(s.error)},
        {u"%ONWARNING%", css(s.onWarning)},
        {u"%WARNINGHOVER%", warningHover},
        {u"%WARNINGPRESSED%", warningPressed},
        {u"%WARNING%", css(s.warning)},
        {u"%OUTLINEVARIANT%", css(s.outlineVariant)},
        {u"%OUTLINE%", css(s.outline)},
        {u"%LOWEST%", css(s.surfaceContainerLowest)},
        {u"%CONTAINER%", css(s.surfaceContainer)},
        {u"%FILLEDHOVER%", filledHover},
        {u"%FILLEDPRESSED%", filledPressed},
        {u"%TONALHOVER%", tonalHover},
        {u"%TONALPRESSED%", tonalPressed},
        {u"%DANGERHOVER%", dangerHover},
        {u"%PLAINHOVER%", plainHover},
        {u"%PLAINPRESSED%", plainPressed},
        {u"%ICONHOVER%", iconHover},
        {u"%ICONPRESSED%", iconPressed},
        {u"%DISABLEDFILL%", disabledFill},
        {u"%DISABLEDTEXT%", disabledText},
        {u"%ARROWDISABLED%", DrawnIconUrls::urlFor(Icon::ExpandMore, withAlpha(s.onSurface, 0.38))},
        {u"%ARROWSIZE%", QString::number(kArrowSize)},
        {u"%ARROW%", DrawnIconUrls::urlFor(Icon::ExpandMore, s.onSurfaceVariant)},
    };
    for (const auto& [name, value] : substitutions)
        sheet.replace(QString::fromUtf16(name), value);
    return sheet;
}

QPalette paletteFor(const Scheme& s)
{
    QPalette palette;
    palette.setColor(QPalette::Window, s.surface);
    palette.setColor(QPalette::WindowText, s.onSurface);
    palette.setColor(QPalette::Base, s.surfaceContainerLowest);
    palette.setColor(QPalette::AlternateBase, s.surfaceContainerLow);
    palette.setColor(QPalette::Text, s.onSurface);
    palette.setColor(QPalette::Button, s.surfaceContainerLow);
    palette.setColor(QPalette::ButtonText, s.onSurface);
    palette.setColor(QPalette::BrightText, s.onError);
    palette.setColor(QPalette::Highlight, s.primary);
    palette.setColor(QPalette::HighlightedText, s.onPrimary);
    palette.setColor(QPalette::Link, s.primary);
    palette.setColor(QPalette::LinkVisited, s.tertiary);
    palette.setColor(QPalette::ToolTipBase, s.inverseSurface);
    palette.setColor(QPalette::ToolTipText, s.onInverseSurface);
    palette.setColor(QPalette::PlaceholderText, s.onSurfaceVariant);
    palette.setColor(QPalette::Light, s.surfaceContainerLowest);
    palette.setColor(QPalette::Midlight, s.surfaceContainerHigh);
    palette.setColor(QPalette::Mid, s.outlineVariant);
    palette.setColor(QPalette::Dark, s.outline);
    palette.setColor(QPalette::Shadow, s.shadow);
    const QColor disabledText = layered(s.surface, s.onSurface, 0.38);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    return palette;
}

} // namespace

Scheme schemeFromSeed(const QColor& seed)
{
    double hue = 0;
    double seedChroma = 0;
    TonalPalette::hueAndChroma(seed, hue, seedChroma);
    // A tonal-spot scheme: a calm primary of the seed's hue, a quieter secondary, a tertiary a sixth
    // of the circle away, near-grey neutrals tinted with the hue.
    const TonalPalette primary(hue, std::max(seedChroma, 34.0));
    const TonalPalette secondary(hue, 14.0);
    const TonalPalette tertiary(std::fmod(hue + 60.0, 360.0), 24.0);
    const TonalPalette neutral(hue, 3.0);
    const TonalPalette neutralVariant(hue, 7.0);
    const TonalPalette error(30.0, 70.0);

    Scheme s;
    s.primary = primary.tone(40);
    s.onPrimary = primary.tone(100);
    s.primaryContainer = primary.tone(90);
    s.onPrimaryContainer = primary.tone(10);
    s.secondary = secondary.tone(40);
    s.onSecondary = secondary.tone(100);
    s.secondaryContainer = secondary.tone(90);
    s.onSecondaryContainer = secondary.tone(10);
    s.tertiary = tertiary.tone(40);
    s.onTertiary = tertiary.tone(100);
    s.tertiaryContainer = tertiary.tone(90);
    s.onTertiaryContainer = tertiary.tone(10);
    s.error = error.tone(40);
    s.onError = error.tone(100);
    s.errorContainer = error.tone(90);
    s.onErrorContainer = error.tone(10);
    s.surface = neutral.tone(98);
    s.onSurface = neutral.tone(10);
    s.surfaceVariant = neutralVariant.tone(90);
    s.onSurfaceVariant = neutralVariant.tone(30);
    s.surfaceContainerLowest = neutral.tone(100);
    s.surfaceContainerLow = neutral.tone(96);
    s.surfaceContainer = neutral.tone(94);
    s.surfaceContainerHigh = neutral.tone(92);
    s.surfaceContainerHighest = neutral.tone(90);
    s.outline = neutralVariant.tone(50);
    s.outlineVariant = neutralVariant.tone(80);
    s.inverseSurface = neutral.tone(20);
    s.onInverseSurface = neutral.tone(95);
    s.inversePrimary = primary.tone(80);
    s.scrim = QColor(0, 0, 0);
    s.shadow = QColor(0, 0, 0);
    // Notices speak in plain traffic colours, readable with white text (at least 4.5:1). The orange is
    // a deep one for that: white on a bright orange is 3.3:1; this one keeps 4.5:1 under a pressed
    // button's lighter layer too.
    s.success = QColor(0x2E, 0x7D, 0x32);
    s.warning = QColor(0xA8, 0x4B, 0x00);
    s.failure = QColor(0xC6, 0x28, 0x28);
    s.onWarning = QColor(0xFF, 0xFF, 0xFF);
    return s;
}

const Scheme& scheme()
{
    static const Scheme s = schemeFromSeed(QColor::fromRgba(kSeedColour));
    return s;
}

void apply(QApplication& application)
{
    // Every window calls this; restyling the whole application again would only cost time.
    if (application.property("vzThemeApplied").toBool())
        return;
    application.setProperty("vzThemeApplied", true);
    const Scheme& s = scheme();
    if (QStyle* fusion = QStyleFactory::create(u"Fusion"_s))
        QApplication::setStyle(fusion);
    QApplication::setPalette(paletteFor(s));
    QFont font(familyForText());
    font.setPointSizeF(10.5);  // 14 px at 96 dpi, following the screen's scale elsewhere
    font.setHintingPreference(QFont::PreferVerticalHinting);
    QApplication::setFont(font);
    DrawnIconUrls::registerEngine();  // before the style sheet names the arrow
    application.setStyleSheet(styleSheet(s));
    QApplication::setWindowIcon(appIcon());
}

void setRole(QLabel* label, TextRole role)
{
    static const char* const names[] = {"display", "headline", "title", "titleSmall", "body",
                                        "bodySmall", "overline", "muted", "onDark"};
    label->setProperty("role", QString::fromLatin1(names[int(role)]));
    label->style()->unpolish(label);
    label->style()->polish(label);
}

void setVariant(QAbstractButton* button, ButtonVariant variant)
{
    static const char* const names[] = {"filled", "tonal", "outlined", "text", "danger", "dangerText", "warning"};
    button->setProperty("variant", QString::fromLatin1(names[int(variant)]));
    button->style()->unpolish(button);
    button->style()->polish(button);
}

QIcon icon(Icon which, QColor colour)
{
    if (!colour.isValid())
        colour = scheme().onSurfaceVariant;
    return QIcon(new DrawnIconEngine(which, colour));
}

QToolButton* iconButton(Icon which, const QString& toolTip, const QString& objectName, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setProperty("iconButton", true);
    button->setIcon(icon(which));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::TabFocus);  // a click leaves the keyboard where it was
    return button;
}

void paintAppIcon(QPainter& painter, const QRectF& rect)
{
    const Scheme& s = scheme();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(rect.width(), rect.height());
    painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);

    QLinearGradient background(0, 0, 24, 24);
    background.setColorAt(0, TonalPalette::fromSeed(QColor::fromRgba(kSeedColour), 34).tone(50));
    background.setColorAt(1, TonalPalette::fromSeed(QColor::fromRgba(kSeedColour), 34).tone(30));
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(QRectF(0.5, 0.5, 23, 23), 5.5, 5.5);

    DrawnIconEngine::drawApplicationMark(painter, s.onPrimary);
    painter.restore();
}

QIcon appIcon()
{
    QIcon result;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintAppIcon(painter, QRectF(0, 0, size, size));
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

} // namespace Theme
