#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class RandomSource;

// An account's API token: "vz1.<selector>.<secret>". The selector finds the account; the server
// keeps only the SHA-256 of the whole token and compares it in constant time, so neither the
// database nor the time a refusal takes gives the token away.
class ApiToken
{
public:
    struct Issued
    {
        QString text; // shown to the administrator once, never stored
        QString selector;
        QString hashHex;
    };

    static Issued issue(RandomSource& random);

    // The selector of a text in the token's form, or nullopt.
    static std::optional<QString> selectorOf(const QString& token);
    static QString hashHex(const QString& token);
    // Constant-time comparison of the token's SHA-256 with a stored one.
    static bool matches(const QString& token, const QString& storedHashHex);
};
