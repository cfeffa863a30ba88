#pragma once

#include <QColor>

// A hue at a fixed colourfulness, sampled at any tone (0 black … 100 white). Tones are CIE L*, so the
// same tone reads equally light in every palette and contrast between tones is predictable; where the
// chroma does not fit in sRGB at a tone, it is reduced until it does.
class TonalPalette
{
public:
    TonalPalette(double hueDegrees, double chroma);
    static TonalPalette fromSeed(const QColor& seed, double chroma);

    double hue() const { return m_hue; }
    double chroma() const { return m_chroma; }
    QColor tone(double tone) const;

    // CIE L*a*b* (D65) hue and chroma of an sRGB colour.
    static void hueAndChroma(const QColor& colour, double& hueDegrees, double& chroma);

private:
    double m_hue;
    double m_chroma;
};
