#include "utils/password_utils.h"

#include <string_view>

namespace {

// The palette the form draws the label and bar in.
const QColor kRed(0xF4, 0x43, 0x36);
const QColor kOrange(0xFF, 0x98, 0x00);
const QColor kBlue(0x21, 0x96, 0xF3);
const QColor kGreen(0x4C, 0xAF, 0x50);
const QColor kGrey(0x9E, 0x9E, 0x9E);

// Only these twenty earn the symbol point; "-", "_", "+" and the like do not.
constexpr char16_t kSymbols[] = u"!@#$%^&*(),.?\":{}|<>";

bool isListedSymbol(char16_t c)
{
    for (const char16_t s : std::u16string_view(kSymbols))
        if (s == c)
            return true;
    return false;
}

// Below this a rating is one of the two weak ones.
constexpr double kWeakBelow = 0.6;

} // namespace

PasswordAnalysis PasswordUtils::checkPasswordStrength(const QString& password)
{
    if (password.isEmpty())
        return {0.0, QString(), kGrey};

    bool upper = false, lower = false, digit = false, symbol = false;
    for (const QChar qc : password) {
        const char16_t c = qc.unicode();
        if (c >= u'A' && c <= u'Z')
            upper = true;
        else if (c >= u'a' && c <= u'z')
            lower = true;
        else if (c >= u'0' && c <= u'9')
            digit = true;
        else if (isListedSymbol(c))
            symbol = true;
    }

    // Length in UTF-16 code units: a character outside the BMP counts twice.
    int points = 0;
    if (password.size() >= 8)
        ++points;
    if (password.size() >= 12)
        ++points;
    points += int(upper) + int(lower) + int(digit) + int(symbol);

    const double strength = points / 6.0;
    if (strength < 0.3)
        return {strength, QStringLiteral("Muy Débil"), kRed};
    if (strength < kWeakBelow)
        return {strength, QStringLiteral("Débil"), kOrange};
    if (strength < 0.9)
        return {strength, QStringLiteral("Buena"), kBlue};
    return {strength, QStringLiteral("Fuerte"), kGreen};
}

bool PasswordUtils::isWeak(const PasswordAnalysis& analysis)
{
    return !analysis.label.isEmpty() && analysis.strength < kWeakBelow;
}
