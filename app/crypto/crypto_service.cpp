#include "crypto/crypto_service.h"

#include "platform/random_source.h"
#include "utils/console.h"
#include "utils/errors.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QStringDecoder>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

// ---- VaultKey ---------------------------------------------------------------------------------

void secureWipe(void* data, std::size_t size)
{
    if (data && size)
        OPENSSL_cleanse(data, size);
}

void secureWipe(QByteArray& bytes)
{
    if (!bytes.isEmpty() && !bytes.isDetached())
        bytes.detach();  // never wipe a buffer someone else still reads
    secureWipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

VaultKey::VaultKey(std::span<const std::uint8_t, kSize> bytes)
{
    auto buffer = std::make_shared<Buffer>();
    std::copy(bytes.begin(), bytes.end(), buffer->bytes.begin());
    m_bytes = std::move(buffer);
}

std::span<const std::uint8_t, VaultKey::kSize> VaultKey::bytes() const
{
    if (!m_bytes)
        throw AppError(QStringLiteral("la bóveda está bloqueada"));
    return m_bytes->bytes;
}

VaultKey::Buffer::~Buffer()
{
    secureWipe(bytes.data(), bytes.size());
}

// ---- helpers ----------------------------------------------------------------------------------

namespace {

struct CipherCtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

class DecryptError : public std::exception
{
public:
    explicit DecryptError(QString message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return "decrypt"; }
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

bool isBase64Char(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/';
}

} // namespace

std::optional<QByteArray> decodeBase64Strict(const QString& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('=')) {
            ++padding;
            continue;
        }
        if (padding > 0 || !isBase64Char(c))  // data after padding, or a foreign character
            return std::nullopt;
    }
    if (padding > 2)
        return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    // Reject non-canonical encodings (stray bits in the last character) so that one text has
    // exactly one meaning.
    if (result.decoded.toBase64() != text.toLatin1())
        return std::nullopt;
    return std::move(result.decoded);
}

// ---- CryptoService ----------------------------------------------------------------------------

CryptoService::CryptoService(RandomSource* random)
    : m_random(random ? random : &systemRandom())
{
}

QByteArray CryptoService::generateSalt() const
{
    return m_random->bytes(kSaltLength);
}

VaultKey CryptoService::deriveKeyBlocking(const QString& password, const QByteArray& salt)
{
    QByteArray utf8 = password.toUtf8();
    std::array<std::uint8_t, VaultKey::kSize> out{};
    const int rc = argon2id_hash_raw(kArgonIterations, kArgonMemoryKiB, kArgonLanes, utf8.constData(),
                                     static_cast<std::size_t>(utf8.size()), salt.constData(),
                                     static_cast<std::size_t>(salt.size()), out.data(), out.size());
    secureWipe(utf8);
    if (rc != ARGON2_OK) {
        secureWipe(out.data(), out.size());
        throw AppError(QStringLiteral("Argon2id falló: ") + QString::fromUtf8(argon2_error_message(rc)));
    }
    VaultKey key(out);
    secureWipe(out.data(), out.size());
    return key;
}

QFuture<VaultKey> CryptoService::deriveKeyFromPassword(const QString& password, const QByteArray& salt) const
{
    return QtConcurrent::run([password, salt] { return deriveKeyBlocking(password, salt); });
}

QByteArray CryptoService::hashKeyForVerification(const VaultKey& key)
{
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    const auto bytes = key.bytes();
    SHA256(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

bool CryptoService::areHashesEqual(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
}

QString CryptoService::encrypt(const QString& plainText, const VaultKey& key) const
{
    if (plainText.isEmpty())
        return QString();

    const QByteArray nonce = m_random->bytes(kNonceLength);
    QByteArray plain = plainText.toUtf8();
    QByteArray cipher(plain.size(), Qt::Uninitialized);
    QByteArray tag(kTagLength, Qt::Uninitialized);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok = ctx
        && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1
        && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                              reinterpret_cast<const unsigned char*>(nonce.constData())) == 1
        && EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                             reinterpret_cast<const unsigned char*>(plain.constData()), static_cast<int>(plain.size())) == 1
        && EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + len, &len) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag.data()) == 1;
    secureWipe(plain);
    if (!ok)
        throw AppError(QStringLiteral("no se pudo cifrar"));

    return QString::fromLatin1(nonce.toBase64()) + QLatin1Char(':') + QString::fromLatin1(cipher.toBase64())
        + QLatin1Char(':') + QString::fromLatin1(tag.toBase64());
}

QString CryptoService::decrypt(const QString& encryptedText, const VaultKey& key) const
{
    if (encryptedText.isEmpty())
        return QString();
    try {
        const QStringList parts = encryptedText.split(QLatin1Char(':'));
        if (parts.size() != 3)
            throw DecryptError(QStringLiteral("Formato de texto cifrado inválido"));
        const auto nonce = decodeBase64Strict(parts[0]);
        const auto cipher = decodeBase64Strict(parts[1]);
        const auto tag = decodeBase64Strict(parts[2]);
        if (!nonce || !cipher || !tag)
            throw DecryptError(QStringLiteral("base64 inválido"));
        if (nonce->size() != kNonceLength || tag->size() != kTagLength)
            throw DecryptError(QStringLiteral("longitud de nonce o etiqueta inválida"));

        QByteArray plain(cipher->size(), Qt::Uninitialized);
        CipherCtx ctx(EVP_CIPHER_CTX_new());
        int len = 0;
        const bool ok = ctx
            && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
            && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1
            && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                                  reinterpret_cast<const unsigned char*>(nonce->constData())) == 1
            && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                 reinterpret_cast<const unsigned char*>(cipher->constData()),
                                 static_cast<int>(cipher->size())) == 1
            && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength,
                                   const_cast<char*>(tag->constData())) == 1
            && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
        if (!ok) {
            secureWipe(plain);
            throw DecryptError(QStringLiteral("la etiqueta de autenticación no coincide"));
        }
        // A leading U+FEFF is part of the user's text, not a byte-order mark to drop.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        QString text = decoder(plain);
        secureWipe(plain);
        if (decoder.hasError())
            throw DecryptError(QStringLiteral("UTF-8 inválido"));
        return text;
    } catch (const DecryptError& e) {
        consoleLine(QStringLiteral("Error al descifrar: ") + e.message());
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("Error al descifrar: ") + errorText(e));
    }
    return kDecryptionFailure;
}
