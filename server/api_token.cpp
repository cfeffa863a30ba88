#include "api_token.h"

#include "protocol/random_source.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <openssl/crypto.h>

using namespace Qt::StringLiterals;

namespace {

constexpr qsizetype kSelectorBytes = 8;
constexpr qsizetype kSecretBytes = 32;

QByteArray digestOf(const QString& token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
}

} // namespace

ApiToken::Issued ApiToken::issue(RandomSource& random)
{
    Issued issued;
    issued.selector = QString::fromLatin1(random.bytes(kSelectorBytes).toHex());
    const QByteArray secret =
        random.bytes(kSecretBytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    issued.text = u"vz1."_s + issued.selector + u'.' + QString::fromLatin1(secret);
    issued.hashHex = hashHex(issued.text);
    return issued;
}

std::optional<QString> ApiToken::selectorOf(const QString& token)
{
    static const QRegularExpression form(u"^vz1\\.([0-9a-f]{16})\\.[A-Za-z0-9_-]{43}$"_s);
    const auto match = form.match(token);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

QString ApiToken::hashHex(const QString& token)
{
    return QString::fromLatin1(digestOf(token).toHex());
}

bool ApiToken::matches(const QString& token, const QString& storedHashHex)
{
    const QByteArray presented = digestOf(token);
    const QByteArray stored = QByteArray::fromHex(storedHashHex.toLatin1());
    if (stored.size() != presented.size())
        return false;
    return CRYPTO_memcmp(presented.constData(), stored.constData(), std::size_t(stored.size())) == 0;
}
