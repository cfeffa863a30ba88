#include "crypto/password_generator_service.h"

#include "protocol/random_source.h"

#include <utility>

namespace {

constexpr QStringView kLower = u"abcdefghijklmnopqrstuvwxyz";
constexpr QStringView kUpper = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr QStringView kDigits = u"0123456789";
constexpr QStringView kSymbols = u"!@#$%^&*()_+-=[]{}|;:,.<>?";

} // namespace

PasswordGeneratorService::PasswordGeneratorService(RandomSource& random)
    : m_random(&random)
{
}

QString PasswordGeneratorService::getRandomString(int length, QStringView alphabet) const
{
    QString out;
    out.reserve(length);
    for (int i = 0; i < length; ++i)
        out.append(alphabet.at(m_random->uniform(static_cast<std::uint32_t>(alphabet.size()))));
    return out;
}

QString PasswordGeneratorService::generatePassword() const
{
    const QString group1 = getRandomString(6, kLower);
    const QString group2 = getRandomString(6, kLower);

    // One statement per draw: the order of the draws is part of what the generator does.
    QString group3 = getRandomString(3, kLower);
    group3 += getRandomString(1, kUpper);
    group3 += getRandomString(1, kDigits);
    group3 += getRandomString(1, kSymbols);
    // Fisher–Yates from the end, so every order of the six is equally likely.
    for (qsizetype i = group3.size() - 1; i >= 1; --i) {
        const auto j = static_cast<qsizetype>(m_random->uniform(static_cast<std::uint32_t>(i + 1)));
        std::swap(group3[i], group3[j]);
    }

    return group1 + QLatin1Char('-') + group2 + QLatin1Char('-') + group3;
}
