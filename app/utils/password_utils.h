#pragma once

#include <QColor>
#include <QString>

// How strong a password looks while it is being typed: a count of six simple criteria.
struct PasswordAnalysis
{
    double strength = 0.0; // points / 6
    QString label;         // "Muy Débil", "Débil", "Buena", "Fuerte", or empty for no password
    QColor colour;
};

class PasswordUtils
{
public:
    // A function of the text alone; it never refuses a password.
    static PasswordAnalysis checkPasswordStrength(const QString& password);
    // Rated "Muy Débil" or "Débil".
    static bool isWeak(const PasswordAnalysis& analysis);
};
