#include "shell/gaussian_blur.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

// Widths of three boxes whose combined variance equals sigma² (odd widths, so each box is centred).
std::array<int, 3> boxWidths(double sigma)
{
    constexpr int n = 3;
    const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double mIdeal = (12.0 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) / (-4.0 * lower - 4.0);
    const int m = int(std::lround(mIdeal));
    std::array<int, 3> widths{};
    for (int i = 0; i < n; ++i)
        widths[i] = i < m ? lower : upper;
    return widths;
}

// One box pass along lines of `length` samples, `stride` apart, for `lines` lines `lineStep` apart.
// Four interleaved channels per pixel; sums in integers, rounded.
void boxPass(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, int length, int lines, int stride,
             int lineStep, int radius)
{
    const int width = 2 * radius + 1;
    for (int line = 0; line < lines; ++line) {
        const std::size_t base = std::size_t(line) * lineStep;
        auto at = [&](int i) { return base + std::size_t(std::clamp(i, 0, length - 1)) * stride; };
        for (int c = 0; c < 4; ++c) {
            int sum = 0;
            for (int i = -radius; i <= radius; ++i)
                sum += in[at(i) + c];
            for (int i = 0; i < length; ++i) {
                out[base + std::size_t(i) * stride + c] = std::uint8_t((sum + width / 2) / width);
                sum += in[at(i + radius + 1) + c] - in[at(i - radius) + c];
            }
        }
    }
}

} // namespace

QImage gaussianBlurred(const QImage& image, double sigma)
{
    QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (sigma <= 0.0 || source.isNull())
        return source;
    const int w = source.width();
    const int h = source.height();
    std::vector<std::uint8_t> a(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        std::copy_n(source.constScanLine(y), std::size_t(w) * 4, a.begin() + std::size_t(y) * w * 4);
    std::vector<std::uint8_t> b(a.size());

    for (int width : boxWidths(sigma)) {
        const int radius = (width - 1) / 2;
        boxPass(a, b, w, h, 4, w * 4, radius); // along rows
        boxPass(b, a, h, w, w * 4, 4, radius); // along columns
    }

    QImage result(w, h, QImage::Format_ARGB32_Premultiplied);
    result.setDevicePixelRatio(image.devicePixelRatio());
    for (int y = 0; y < h; ++y)
        std::copy_n(a.begin() + std::size_t(y) * w * 4, std::size_t(w) * 4, result.scanLine(y));
    return result;
}
