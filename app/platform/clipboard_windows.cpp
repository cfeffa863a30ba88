#include "platform/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace {

// A registered clipboard format by name, with raw bytes, as Qt's Windows clipboard passes it on.
QString windowsFormat(const char* name)
{
    return QStringLiteral("application/x-qt-windows-mime;value=\"%1\"").arg(QLatin1String(name));
}

QByteArray dwordZero()
{
    return QByteArray(4, '\0'); // a DWORD 0, little-endian
}

} // namespace

// Windows keeps copied text in the clipboard history (Win+V) and may upload it to the cloud
// clipboard; these formats, placed beside the text, tell the system and clipboard monitors to leave
// the value alone.
void SystemClipboard::setSensitiveText(const QString& text)
{
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(windowsFormat("ExcludeClipboardContentFromMonitorProcessing"), QByteArray(1, '\0'));
    data->setData(windowsFormat("CanIncludeInClipboardHistory"), dwordZero());
    data->setData(windowsFormat("CanUploadToCloudClipboard"), dwordZero());
    QGuiApplication::clipboard()->setMimeData(data);
}
