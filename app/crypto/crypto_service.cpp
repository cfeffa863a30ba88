#include "crypto/crypto_service.h"

#include "crypto/locked_memory.h"
#include "protocol/errors.h"
#include "protocol/random_source.h"
#include "utils/console.h"

#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

// ---- VaultKey ---------------------------------------------------------------------------------

VaultKey::VaultKey(std::span<const std::uint8_t, kSize> bytes)
{
    auto buffer = std::make_shared<Buffer>();
    std::copy(bytes.begin(), bytes.end(), buffer->bytes);
    m_bytes = std::move(buffer);
}

std::span<const std::uint8_t, VaultKey::kSize> VaultKey::bytes() const
{
    if (!m_bytes)
        throw AppError(QStringLiteral("la bóveda está bloqueada"));
    return std::span<const std::uint8_t, kSize>(m_bytes->bytes, kSize);
}

VaultKey::Buffer::Buffer()
    : bytes(static_cast<std::uint8_t*>(allocateLockedMemory(kSize)))
{
}

VaultKey::Buffer::~Buffer()
{
    freeLockedMemory(bytes, kSize); // wipes before it lets go
}

// ---- helpers ----------------------------------------------------------------------------------

namespace {

struct CipherCtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Fetched once: looking the implementation up again on every field (what EVP_aes_256_gcm() leads
// to) costs about as much as encrypting the field itself.
static_assert(CryptoService::kNonceLength == 12, "AES-GCM is initialised with its default IV length");

const EVP_CIPHER* aes256Gcm()
{
    static const std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> fetched(
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), &EVP_CIPHER_free);
    return fetched ? fetched.get() : EVP_aes_256_gcm();
}

class DecryptError : public std::exception
{
public:
    explicit DecryptError(QString message)
        : m_message(std::move(message))
    {
    }
    const char* what() const noexcept override { return "decrypt"; }
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

// Value of a standard-alphabet character, or -1.
int base64Value(char16_t c)
{
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 26;
    if (c >= u'0' && c <= u'9')
        return c - u'0' + 52;
    if (c == u'+')
        return 62;
    if (c == u'/')
        return 63;
    return -1;
}

} // namespace

std::optional<QByteArray> decodeBase64Strict(QStringView text)
{
    const qsizetype size = text.size();
    if (size % 4 != 0)
        return std::nullopt;
    // Padding only as the last one or two characters; an "=" anywhere else is not in the alphabet.
    qsizetype padding = 0;
    if (size > 0 && text[size - 1] == u'=')
        padding = (text[size - 2] == u'=') ? 2 : 1;
    const qsizetype dataChars = size - padding;

    QByteArray out(size / 4 * 3 - padding, Qt::Uninitialized);
    char* dst = out.data();
    std::uint32_t bits = 0;
    for (qsizetype i = 0; i < dataChars; ++i) {
        const int value = base64Value(text[i].unicode());
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | std::uint32_t(value);
        if (i % 4 == 3) {
            *dst++ = char(bits >> 16);
            *dst++ = char(bits >> 8);
            *dst++ = char(bits);
            bits = 0;
        }
    }
    // The bits below the last byte must be zero, so that one text has exactly one meaning.
    if (padding == 1) {
        if (bits & 0x3)
            return std::nullopt;
        *dst++ = char(bits >> 10);
        *dst++ = char(bits >> 2);
    } else if (padding == 2) {
        if (bits & 0xf)
            return std::nullopt;
        *dst++ = char(bits >> 4);
    }
    return out;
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
                    // 12 bytes is GCM's default IV length, so key and nonce go in with the cipher at once.
                    && EVP_EncryptInit_ex2(ctx.get(), aes256Gcm(), key.data(),
                                           reinterpret_cast<const unsigned char*>(nonce.constData()), nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                                      reinterpret_cast<const unsigned char*>(plain.constData()),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + len, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag.data()) == 1;
    secureWipe(plain);
    if (!ok)
        throw AppError(QStringLiteral("no se pudo cifrar"));

    return QString::fromLatin1(nonce.toBase64()) + QLatin1Char(':') + QString::fromLatin1(cipher.toBase64()) +
           QLatin1Char(':') + QString::fromLatin1(tag.toBase64());
}

QString CryptoService::decrypt(const QString& encryptedText, const VaultKey& key) const
{
    if (encryptedText.isEmpty())
        return QString();
    try {
        const QStringView field(encryptedText);
        const qsizetype first = field.indexOf(u':');
        const qsizetype second = first < 0 ? -1 : field.indexOf(u':', first + 1);
        if (second < 0 || field.indexOf(u':', second + 1) >= 0)
            throw DecryptError(QStringLiteral("Formato de texto cifrado inválido"));
        const auto nonce = decodeBase64Strict(field.first(first));
        const auto cipher = decodeBase64Strict(field.sliced(first + 1, second - first - 1));
        const auto tag = decodeBase64Strict(field.sliced(second + 1));
        if (!nonce || !cipher || !tag)
            throw DecryptError(QStringLiteral("base64 inválido"));
        if (nonce->size() != kNonceLength || tag->size() != kTagLength)
            throw DecryptError(QStringLiteral("longitud de nonce o etiqueta inválida"));

        QByteArray plain(cipher->size(), Qt::Uninitialized);
        CipherCtx ctx(EVP_CIPHER_CTX_new());
        int len = 0;
        const bool ok = ctx &&
                        EVP_DecryptInit_ex2(ctx.get(), aes256Gcm(), key.data(),
                                            reinterpret_cast<const unsigned char*>(nonce->constData()), nullptr) == 1 &&
                        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                          reinterpret_cast<const unsigned char*>(cipher->constData()),
                                          static_cast<int>(cipher->size())) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength,
                                            const_cast<char*>(tag->constData())) == 1 &&
                        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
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
