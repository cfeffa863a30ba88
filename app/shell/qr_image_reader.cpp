#include "shell/qr_image_reader.h"

#include <QImage>
#include <QImageReader>

#include <ZXing/ReadBarcode.h>

namespace QrImageReader {

namespace {

// Photos from a phone are far larger than a QR code needs; reading them at full size costs
// seconds and finds no more.
constexpr int kLargestSide = 2000;

} // namespace

Result read(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && std::max(size.width(), size.height()) > kLargestSide)
        reader.setScaledSize(size.scaled(kLargestSide, kLargestSide, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    image = image.convertToFormat(QImage::Format_Grayscale8);

    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    const ZXing::ImageView view(image.constBits(), image.width(), image.height(), ZXing::ImageFormat::Lum,
                                int(image.bytesPerLine()));
    const ZXing::Result found = ZXing::ReadBarcode(view, hints);
    if (!found.isValid())
        return {Result::Outcome::NoCode, {}};
    const std::string text = found.text();
    return {Result::Outcome::Found, QString::fromStdString(text)};
}

} // namespace QrImageReader
