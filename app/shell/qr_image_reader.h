#pragma once

#include <QString>

// Reads the text of a QR code from an image file: a photo or a screenshot of the code a service
// shows when one sets up two-factor authentication.
namespace QrImageReader {

struct Result
{
    enum class Outcome {
        Found,   // `text` holds the code's text
        NoCode,  // the image holds no QR code that could be read
        NoImage, // the file is no image this program reads (or could not be read at all)
    };
    Outcome outcome = Outcome::NoImage;
    QString text;
};

// Slow for a large photo: call it on a worker thread.
Result read(const QString& path);

} // namespace QrImageReader
