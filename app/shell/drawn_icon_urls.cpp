#include "shell/drawn_icon_urls.h"

#include "shell/drawn_icon_engine.h"

#include <QFileInfo>
#include <QIconEnginePlugin>
#include <QtPlugin>

using namespace Qt::StringLiterals;

namespace {

// Names look like "<icon number>-<AARRGGBB>.vzicon".
const QString kSuffix = u"vzicon"_s;

} // namespace

// Compiled as a static plugin of this program (QT_STATICPLUGIN on this file): QIcon asks the icon
// engine plugins by file suffix before it opens a file.
class DrawnIconPlugin final : public QIconEnginePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QIconEngineFactoryInterface_iid FILE "drawn_icon_plugin.json")

public:
    QIconEngine* create(const QString& fileName) override
    {
        const QStringList parts = QFileInfo(fileName).completeBaseName().split(u'-');
        bool iconOk = false;
        bool colourOk = false;
        const int icon = parts.size() == 2 ? parts[0].toInt(&iconOk) : -1;
        const uint argb = parts.size() == 2 ? parts[1].toUInt(&colourOk, 16) : 0;
        // Warning is the last of the icons.
        if (!iconOk || !colourOk || icon < 0 || icon > int(Theme::Icon::Warning))
            return nullptr; // not one of ours: QIcon falls back to reading a file of that name
        return new DrawnIconEngine(Theme::Icon(icon), QColor::fromRgba(argb));
    }
};

#include "drawn_icon_urls.moc" // defines qt_static_plugin_DrawnIconPlugin()

namespace DrawnIconUrls {

void registerEngine()
{
    static const bool registered = [] {
        qRegisterStaticPluginFunction(qt_static_plugin_DrawnIconPlugin());
        return true;
    }();
    Q_UNUSED(registered);
}

QString urlFor(Theme::Icon icon, const QColor& colour)
{
    return u"%1-%2.%3"_s.arg(QString::number(int(icon)), QString::number(colour.rgba(), 16).rightJustified(8, u'0'),
                             kSuffix);
}

} // namespace DrawnIconUrls
