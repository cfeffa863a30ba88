/*
 * Converts between sRGB and lightness, chroma and hue by way of linear RGB, XYZ and L*a*b*.
 * hueAndChroma() runs the chain forwards to read a seed colour, and tone() runs it backwards to
 * produce one. Both directions share the white point and the two-branch curves, so each helper
 * must stay the exact inverse of its partner. A palette holds just its hue and chroma, and tone()
 * works out every colour afresh.
 */
#include "shell/tonal_palette.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace {

constexpr double kWhiteX = 0.95047;
constexpr double kWhiteY = 1.0;
constexpr double kWhiteZ = 1.08883;

// The cube root has infinite slope at zero, so a straight line takes over for small t. The
// branches meet at t = 216/24389, where both give 6/29, about 0.2069.
double labF(double t)
{
    constexpr double e = 216.0 / 24389.0;
    constexpr double k = 24389.0 / 27.0;
    return t > e ? std::cbrt(t) : (k * t + 16.0) / 116.0;
}

double labFInverse(double f)
{
    // The test is on the cube because e is a limit on t, not on f; it must match the one in
    // labF().
    constexpr double e = 216.0 / 24389.0;
    constexpr double k = 24389.0 / 27.0;
    const double cube = f * f * f;
    return cube > e ? cube : (116.0 * f - 16.0) / k;
}

double toLinear(double channel)
{
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double fromLinear(double linear)
{
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

// Linear sRGB of an L*C*h colour; may lie outside [0, 1] when the colour is out of gamut.
std::array<double, 3> linearRgbOf(double lightness, double chroma, double hueDegrees)
{
    const double h = hueDegrees * std::numbers::pi / 180.0;
    const double a = chroma * std::cos(h);
    const double b = chroma * std::sin(h);
    // Lightness alone fixes fy, and so the luminance: for 50, fy is 66/116 = 0.569 and y is about
    // 0.184. Changing the chroma moves x and z but leaves y alone, which is why tone() can lower
    // chroma without changing lightness.
    const double fy = (lightness + 16.0) / 116.0;
    const double fx = fy + a / 500.0;
    const double fz = fy - b / 200.0;
    const double x = labFInverse(fx) * kWhiteX;
    const double y = labFInverse(fy) * kWhiteY;
    const double z = labFInverse(fz) * kWhiteZ;
    return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z, -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
            0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

bool inGamut(const std::array<double, 3>& rgb)
{
    // Rounding in the matrices can push a channel just past 0 or 1; without the slack, pure greys
    // could count as out of gamut.
    constexpr double slack = 1e-4;
    return std::all_of(rgb.begin(), rgb.end(), [](double c) { return c >= -slack && c <= 1.0 + slack; });
}

QColor toColour(const std::array<double, 3>& rgb)
{
    auto channel = [](double linear) {
        // Clamping first absorbs what inGamut() tolerates. A linear 0.5 encodes to about 0.7354,
        // which gives 188.
        return std::clamp(static_cast<int>(std::lround(fromLinear(std::clamp(linear, 0.0, 1.0)) * 255.0)), 0, 255);
    };
    return QColor(channel(rgb[0]), channel(rgb[1]), channel(rgb[2]));
}

} // namespace

TonalPalette::TonalPalette(double hueDegrees, double chroma)
    : m_hue(hueDegrees)
    , m_chroma(chroma)
{
}

// Only the hue is taken from the seed; its own chroma is dropped in favour of the argument.
TonalPalette TonalPalette::fromSeed(const QColor& seed, double chroma)
{
    double hue = 0;
    double seedChroma = 0;
    hueAndChroma(seed, hue, seedChroma);
    return TonalPalette(hue, chroma);
}

QColor TonalPalette::tone(double tone) const
{
    const double lightness = std::clamp(tone, 0.0, 100.0);
    // At either end only pure black or white fits, so no search is needed.
    if (lightness <= 0.0)
        return QColor(0, 0, 0);
    if (lightness >= 100.0)
        return QColor(255, 255, 255);
    auto rgb = linearRgbOf(lightness, m_chroma, m_hue);
    if (inGamut(rgb))
        return toColour(rgb);
    // Largest chroma that still fits, keeping hue and tone.
    double low = 0.0;
    double high = m_chroma;
    // Bisection: low stays a chroma that fits (0 is grey) and high one that does not. Thirty
    // halvings shrink a range of 48 to under a ten-millionth, and the result uses low, the side
    // that fits.
    for (int i = 0; i < 30; ++i) {
        const double middle = (low + high) / 2.0;
        if (inGamut(linearRgbOf(lightness, middle, m_hue)))
            low = middle;
        else
            high = middle;
    }
    return toColour(linearRgbOf(lightness, low, m_hue));
}

void TonalPalette::hueAndChroma(const QColor& colour, double& hueDegrees, double& chroma)
{
    const double r = toLinear(colour.redF());
    const double g = toLinear(colour.greenF());
    const double b = toLinear(colour.blueF());
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kWhiteX;
    const double y = (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) / kWhiteY;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / kWhiteZ;
    const double a = 500.0 * (labF(x) - labF(y));
    const double bb = 200.0 * (labF(y) - labF(z));
    chroma = std::hypot(a, bb);
    hueDegrees = std::atan2(bb, a) * 180.0 / std::numbers::pi;
    // atan2 gives -180 to 180 degrees; negative angles are moved up, so -90 becomes 270.
    if (hueDegrees < 0)
        hueDegrees += 360.0;
}
