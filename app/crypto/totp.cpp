#include "crypto/totp.h"

#include "crypto/secure_memory.h"
#include "protocol/errors.h"

#include <QUrl>
#include <QUrlQuery>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <optional>

using namespace Qt::StringLiterals;

namespace Totp {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int kMaxPeriod = 3600;
const QString kScheme = u"otpauth"_s;

[[noreturn]] void refuse(const QString& message)
{
    throw AppError(message);
}

[[noreturn]] void refuseSecret()
{
    refuse(u"La clave del código de un solo uso no es válida. Pega la clave (letras A–Z y cifras 2–7) o el enlace "
           "otpauth:// que da el servicio."_s);
}

// RFC 4648 base32: blanks and letter case ignored, "=" padding allowed at the end. A length that
// no whole number of bytes gives (1, 3 or 6 characters past a group of 8) is refused.
std::optional<QByteArray> decodeBase32(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size() * 5 / 8 + 1);
    quint32 buffer = 0;
    int bits = 0;
    int characters = 0;
    bool padding = false;
    for (const QChar c : text) {
        if (c.isSpace())
            continue;
        if (c == u'=') {
            padding = true;
            continue;
        }
        if (padding)
            return std::nullopt; // text after the padding
        const char16_t upper = c.toUpper().unicode();
        int value = -1;
        if (upper >= u'A' && upper <= u'Z')
            value = upper - u'A';
        else if (upper >= u'2' && upper <= u'7')
            value = upper - u'2' + 26;
        if (value < 0)
            return std::nullopt;
        buffer = (buffer << 5) | quint32(value);
        bits += 5;
        ++characters;
        if (bits >= 8) {
            bits -= 8;
            bytes.append(char((buffer >> bits) & 0xff));
        }
    }
    const int tail = characters % 8;
    if (characters == 0 || tail == 1 || tail == 3 || tail == 6) {
        secureWipe(bytes);
        buffer = 0;
        return std::nullopt;
    }
    buffer = 0;
    return bytes;
}

Parameters parseAddress(const QString& input)
{
    const QUrl url(input, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(kScheme, Qt::CaseInsensitive) != 0)
        refuse(u"El enlace no es un enlace otpauth://totp/ válido."_s);
    const QString type = url.host().toLower();
    if (type == u"hotp"_s)
        refuse(u"Los códigos por contador (HOTP) no son compatibles. Usa un código basado en tiempo (TOTP)."_s);
    if (type != u"totp"_s)
        refuse(u"El enlace no es un enlace otpauth://totp/ válido."_s);

    Parameters parameters;
    QString label = url.path(QUrl::FullyDecoded);
    if (label.startsWith(u'/'))
        label.remove(0, 1);
    if (const qsizetype colon = label.indexOf(u':'); colon >= 0) {
        parameters.issuer = label.left(colon).trimmed();
        parameters.account = label.mid(colon + 1).trimmed();
    } else {
        parameters.account = label.trimmed();
    }

    const QUrlQuery query(url);
    QString secret = query.queryItemValue(u"secret"_s, QUrl::FullyDecoded);
    if (secret.trimmed().isEmpty())
        refuse(u"El enlace otpauth:// no incluye la clave (secret)."_s);
    std::optional<QByteArray> bytes = decodeBase32(secret);
    wipeText(secret);
    if (!bytes)
        refuseSecret();
    parameters.secret = std::move(*bytes);

    if (query.hasQueryItem(u"issuer"_s)) {
        const QString issuer = query.queryItemValue(u"issuer"_s, QUrl::FullyDecoded).trimmed();
        if (!issuer.isEmpty())
            parameters.issuer = issuer;
    }
    if (query.hasQueryItem(u"algorithm"_s)) {
        const QString algorithm = query.queryItemValue(u"algorithm"_s).trimmed().toUpper();
        if (algorithm == u"SHA1"_s)
            parameters.algorithm = Algorithm::Sha1;
        else if (algorithm == u"SHA256"_s)
            parameters.algorithm = Algorithm::Sha256;
        else if (algorithm == u"SHA512"_s)
            parameters.algorithm = Algorithm::Sha512;
        else
            refuse(u"El algoritmo del código de un solo uso no es compatible: usa SHA1, SHA256 o SHA512."_s);
    }
    if (query.hasQueryItem(u"digits"_s)) {
        const QString digits = query.queryItemValue(u"digits"_s).trimmed();
        if (digits != u"6"_s && digits != u"8"_s)
            refuse(u"El código de un solo uso debe tener 6 u 8 cifras."_s);
        parameters.digits = digits.toInt();
    }
    if (query.hasQueryItem(u"period"_s)) {
        bool ok = false;
        const int period = query.queryItemValue(u"period"_s).trimmed().toInt(&ok);
        if (!ok || period < 1 || period > kMaxPeriod)
            refuse(u"El periodo del código de un solo uso no es válido: indica de 1 a 3600 segundos."_s);
        parameters.period = period;
    }
    return parameters;
}

const EVP_MD* digestOf(Algorithm algorithm)
{
    switch (algorithm) {
    case Algorithm::Sha256:
        return EVP_sha256();
    case Algorithm::Sha512:
        return EVP_sha512();
    case Algorithm::Sha1:
        break;
    }
    return EVP_sha1();
}

QString algorithmName(Algorithm algorithm)
{
    switch (algorithm) {
    case Algorithm::Sha256:
        return u"SHA256"_s;
    case Algorithm::Sha512:
        return u"SHA512"_s;
    case Algorithm::Sha1:
        break;
    }
    return u"SHA1"_s;
}

} // namespace

Parameters::~Parameters()
{
    // Copies share the bytes: each holder lets go of its own, the last one wipes them.
    secureWipe(secret);
}

Parameters parse(const QString& input)
{
    const QString trimmed = input.trimmed();
    if (trimmed.startsWith(kScheme + u':', Qt::CaseInsensitive))
        return parseAddress(trimmed);
    std::optional<QByteArray> bytes = decodeBase32(trimmed);
    if (!bytes)
        refuseSecret();
    Parameters parameters;
    parameters.secret = std::move(*bytes);
    return parameters;
}

QString toUri(const Parameters& parameters)
{
    const auto encoded = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    QString label = encoded(parameters.account);
    if (!parameters.issuer.isEmpty())
        label = encoded(parameters.issuer) + u':' + label;
    QString uri = u"otpauth://totp/"_s + label + u"?secret="_s + toBase32(parameters.secret);
    if (!parameters.issuer.isEmpty())
        uri += u"&issuer="_s + encoded(parameters.issuer);
    uri += u"&algorithm=%1&digits=%2&period=%3"_s.arg(algorithmName(parameters.algorithm))
               .arg(parameters.digits)
               .arg(parameters.period);
    return uri;
}

QString code(const Parameters& parameters, qint64 unixSeconds)
{
    const qint64 period = std::max(1, parameters.period);
    // Times before the epoch count down from step 0, as the floor of the division says.
    qint64 step = unixSeconds / period;
    if (unixSeconds < 0 && unixSeconds % period != 0)
        --step;
    std::array<unsigned char, 8> counter{};
    auto value = quint64(step);
    for (int i = 7; i >= 0; --i) {
        counter[std::size_t(i)] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    if (!HMAC(digestOf(parameters.algorithm), parameters.secret.constData(), int(parameters.secret.size()),
              counter.data(), counter.size(), mac.data(), &length) ||
        length < 20)
        throw AppError(u"No se pudo calcular el código de un solo uso."_s);
    // RFC 4226's dynamic truncation: the low four bits of the last byte pick four bytes.
    const unsigned offset = mac[length - 1] & 0x0f;
    const quint32 binary = (quint32(mac[offset] & 0x7f) << 24) | (quint32(mac[offset + 1]) << 16) |
                           (quint32(mac[offset + 2]) << 8) | quint32(mac[offset + 3]);
    secureWipe(mac.data(), mac.size());
    const int digits = parameters.digits == 8 ? 8 : 6;
    quint32 modulus = 1;
    for (int i = 0; i < digits; ++i)
        modulus *= 10;
    return QString::number(binary % modulus).rightJustified(digits, u'0');
}

int secondsLeft(const Parameters& parameters, qint64 unixSeconds)
{
    const qint64 period = std::max(1, parameters.period);
    qint64 into = unixSeconds % period;
    if (into < 0)
        into += period;
    return int(period - into);
}

QString grouped(const QString& code)
{
    const qsizetype half = code.size() / 2;
    return code.left(half) + u' ' + code.mid(half);
}

QString toBase32(const QByteArray& bytes)
{
    QString text;
    text.reserve((bytes.size() * 8 + 4) / 5);
    quint32 buffer = 0;
    int bits = 0;
    for (const char byte : bytes) {
        buffer = (buffer << 8) | quint8(byte);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text.append(QLatin1Char(kAlphabet[(buffer >> bits) & 0x1f]));
        }
    }
    if (bits > 0)
        text.append(QLatin1Char(kAlphabet[(buffer << (5 - bits)) & 0x1f]));
    buffer = 0;
    return text;
}

} // namespace Totp
