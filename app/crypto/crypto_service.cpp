#include "crypto/crypto_service.h"

#include "crypto/argon2id.h"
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

#include <array>
#include <cstdint>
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

// Base64 characters of the nonce (12 bytes, no padding) and of the tag (16 bytes, "==" at the end).
constexpr qsizetype kNonceChars = 16;
constexpr qsizetype kTagChars = 24;
static_assert(kNonceChars == (CryptoService::kNonceLength + 2) / 3 * 4);
static_assert(kTagChars == (CryptoService::kTagLength + 2) / 3 * 4);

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

// The value of each ASCII character in the standard alphabet, 0xff for the others: one load per
// character, where a chain of range checks mispredicts on random text.
constexpr std::array<std::uint8_t, 128> kBase64Values = [] {
    std::array<std::uint8_t, 128> values{};
    values.fill(0xff);
    for (std::uint8_t i = 0; i < 26; ++i) {
        values[std::size_t('A' + i)] = i;
        values[std::size_t('a' + i)] = std::uint8_t(26 + i);
    }
    for (std::uint8_t i = 0; i < 10; ++i)
        values[std::size_t('0' + i)] = std::uint8_t(52 + i);
    values[std::size_t('+')] = 62;
    values[std::size_t('/')] = 63;
    return values;
}();

// Value of a character, with bit 7 set for anything outside the alphabet.
inline std::uint32_t base64Value(char16_t c)
{
    return c < 128 ? kBase64Values[c] : 0xff;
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
    const char16_t* src = text.utf16();
    // Whole groups of four: one check per group for a character outside the alphabet.
    const char16_t* const groupsEnd = src + dataChars / 4 * 4;
    for (; src != groupsEnd; src += 4) {
        const std::uint32_t a = base64Value(src[0]);
        const std::uint32_t b = base64Value(src[1]);
        const std::uint32_t c = base64Value(src[2]);
        const std::uint32_t d = base64Value(src[3]);
        if ((a | b | c | d) & 0x80)
            return std::nullopt;
        const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
        *dst++ = char(bits >> 16);
        *dst++ = char(bits >> 8);
        *dst++ = char(bits);
    }
    if (padding == 0)
        return out;
    // The last group: three characters before one "=", two before "==". The bits below the last
    // byte must be zero, so that one text has exactly one meaning.
    const std::uint32_t a = base64Value(src[0]);
    const std::uint32_t b = base64Value(src[1]);
    const std::uint32_t c = padding == 1 ? base64Value(src[2]) : 0;
    if ((a | b | c) & 0x80)
        return std::nullopt;
    if (padding == 1) {
        if (c & 0x3)
            return std::nullopt;
        const std::uint32_t bits = (a << 12) | (b << 6) | c;
        *dst++ = char(bits >> 10);
        *dst++ = char(bits >> 2);
    } else {
        if (b & 0xf)
            return std::nullopt;
        *dst++ = char(((a << 6) | b) >> 4);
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
    const int rc = argon2idHash({kArgonIterations, kArgonMemoryKiB, kArgonLanes}, utf8.constData(),
                                static_cast<std::size_t>(utf8.size()), salt.constData(),
                                static_cast<std::size_t>(salt.size()), nullptr, 0, nullptr, 0, out.data(), out.size());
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
    return FieldDecryptor(key).decrypt(encryptedText);
}

// ---- FieldDecryptor ---------------------------------------------------------------------------

void FieldDecryptor::ContextDeleter::operator()(evp_cipher_ctx_st* context) const
{
    EVP_CIPHER_CTX_free(context); // cleanses the expanded key
}

FieldDecryptor::FieldDecryptor(const VaultKey& key)
{
    try {
        m_context.reset(EVP_CIPHER_CTX_new());
        if (!m_context || EVP_DecryptInit_ex2(m_context.get(), aes256Gcm(), key.data(), nullptr, nullptr) != 1)
            throw AppError(QStringLiteral("no se pudo preparar el descifrado"));
    } catch (const std::exception& e) {
        // Said by every decrypt call, as a failure of that field.
        m_context.reset();
        m_keyFailure = errorText(e);
    }
}

FieldDecryptor::~FieldDecryptor() = default;

QString FieldDecryptor::decrypt(const QString& encryptedText)
{
    try {
        return decryptOrThrow(encryptedText);
    } catch (const DecryptError& e) {
        consoleLine(QStringLiteral("Error al descifrar: ") + e.message());
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("Error al descifrar: ") + errorText(e));
    }
    return CryptoService::kDecryptionFailure;
}

std::optional<QString> FieldDecryptor::tryDecrypt(const QString& encryptedText)
{
    try {
        return decryptOrThrow(encryptedText);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString FieldDecryptor::decryptOrThrow(const QString& encryptedText)
{
    if (encryptedText.isEmpty())
        return QString();
    {
        const QStringView field(encryptedText);
        // A well-formed text has its separators where the nonce's 16 characters and the tag's 24
        // put them, and no other (":" is no Base64 character): looked at there first, the text is
        // not searched three times. Anything else is searched to tell what is wrong with it.
        qsizetype first = kNonceChars;
        qsizetype second = field.size() - kTagChars - 1;
        if (second <= first || field[first] != u':' || field[second] != u':') {
            first = field.indexOf(u':');
            second = first < 0 ? -1 : field.indexOf(u':', first + 1);
            if (second < 0 || field.indexOf(u':', second + 1) >= 0)
                throw DecryptError(QStringLiteral("Formato de texto cifrado inválido"));
        }
        const auto nonce = decodeBase64Strict(field.first(first));
        const auto cipher = decodeBase64Strict(field.sliced(first + 1, second - first - 1));
        const auto tag = decodeBase64Strict(field.sliced(second + 1));
        if (!nonce || !cipher || !tag)
            throw DecryptError(QStringLiteral("base64 inválido"));
        if (nonce->size() != CryptoService::kNonceLength || tag->size() != CryptoService::kTagLength)
            throw DecryptError(QStringLiteral("longitud de nonce o etiqueta inválida"));
        if (!m_context)
            throw DecryptError(m_keyFailure);

        // A new nonce on the keyed context: the key schedule stays, the rest starts over.
        EVP_CIPHER_CTX* ctx = m_context.get();
        QByteArray plain(cipher->size(), Qt::Uninitialized);
        int len = 0;
        const bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr,
                                            reinterpret_cast<const unsigned char*>(nonce->constData()), nullptr) == 1 &&
                        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                                          reinterpret_cast<const unsigned char*>(cipher->constData()),
                                          static_cast<int>(cipher->size())) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, CryptoService::kTagLength,
                                            const_cast<char*>(tag->constData())) == 1 &&
                        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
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
    }
}
