#include "protocol/api_protocol.h"

#include "protocol/errors.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ApiProtocol {

QByteArray signedText(const QString& timestamp, const QByteArray& body)
{
    return timestamp.toUtf8() + ':' + body;
}

QString signature(const QString& token, const QString& timestamp, const QByteArray& body)
{
    const QByteArray key = token.toUtf8();
    const QByteArray data = signedText(timestamp, body);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.constData()), static_cast<std::size_t>(data.size()), mac,
              &length))
        throw AppError(QStringLiteral("no se pudo firmar la petición"));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(mac), static_cast<int>(length)).toBase64());
}

} // namespace ApiProtocol
