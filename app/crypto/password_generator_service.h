#pragma once

#include <QString>

class RandomSource;

// Makes new entry passwords of one fixed shape: "xxxxxx-xxxxxx-" followed by one upper-case
// letter, one digit, one symbol and three lower-case letters in random order. Stateless.
class PasswordGeneratorService
{
public:
    explicit PasswordGeneratorService(RandomSource& random); // the context's, outliving the service

    QString generatePassword() const;

private:
    QString getRandomString(int length, QStringView alphabet) const;

    RandomSource* m_random;
};
