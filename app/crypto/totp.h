#pragma once

#include <QByteArray>
#include <QString>

// Time-based one-time codes (RFC 6238 over RFC 4226's HMAC truncation): what a login's
// authenticator secret is, how it is read from what people paste, and the code it gives at a time.
namespace Totp {

enum class Algorithm { Sha1, Sha256, Sha512 };

// One secret and the way its codes are made. The secret's bytes are wiped when the last holder
// lets go of them.
class Parameters
{
public:
    Parameters() = default;
    Parameters(const Parameters&) = default;
    Parameters(Parameters&&) noexcept = default;
    Parameters& operator=(const Parameters&) = default;
    Parameters& operator=(Parameters&&) noexcept = default;
    ~Parameters();

    QByteArray secret; // the key bytes (base32-decoded)
    Algorithm algorithm = Algorithm::Sha1;
    int digits = 6;  // 6 or 8
    int period = 30; // seconds
    QString issuer;
    QString account;
};

// Reads an "otpauth://totp/…" address (secret, issuer, account, algorithm SHA1/SHA256/SHA512,
// digits 6 or 8, period) or a bare base32 secret (blanks and letter case ignored; SHA1, 6 digits,
// 30 s). Throws AppError with a message for the form when the input is not a usable secret: an
// "otpauth://hotp/…" counter secret among them. The message never quotes the input.
Parameters parse(const QString& input);

// The canonical address of the parameters, the form a secret is stored and exported in: parse()
// reads it back to the same parameters.
QString toUri(const Parameters& parameters);

// The code for a time (seconds since the epoch), zero-padded to the parameters' digits.
QString code(const Parameters& parameters, qint64 unixSeconds);

// Seconds until the code of that time is replaced: 1 to the period.
int secondsLeft(const Parameters& parameters, qint64 unixSeconds);

// A code as people read it: two groups split by a space ("123 456", "1234 5678").
QString grouped(const QString& code);

// RFC 4648 base32 without padding, upper case (for addresses and tests).
QString toBase32(const QByteArray& bytes);

} // namespace Totp
