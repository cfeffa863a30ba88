#include "crypto/crypto_service.h"

#include "crypto/argon2id.h"
#include "crypto/locked_memory.h"
#include "crypto/secure_memory.h"
#include "protocol/errors.h"
#include "protocol/random_source.h"
#include "utils/console.h"

#include <QScopeGuard>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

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
template <typename Char> inline std::uint32_t base64Value(Char c)
{
    const auto code = static_cast<std::make_unsigned_t<Char>>(c);
    return code < 128 ? kBase64Values[code] : 0xff;
}

// Strict standard base64 of `size` characters into `dst`, which has room for size / 4 * 3 bytes:
// the number of bytes written, or -1 for anything that is not exactly one such text.
template <typename Char> qsizetype decodeBase64Into(const Char* src, qsizetype size, char* dst)
{
    if (size % 4 != 0)
        return -1;
    // Padding only as the last one or two characters; an "=" anywhere else is not in the alphabet.
    qsizetype padding = 0;
    if (size > 0 && src[size - 1] == Char('='))
        padding = (src[size - 2] == Char('=')) ? 2 : 1;
    const qsizetype dataChars = size - padding;
    char* const start = dst;
    // Whole groups of four: one check per group for a character outside the alphabet.
    const Char* const groupsEnd = src + dataChars / 4 * 4;
    for (; src != groupsEnd; src += 4) {
        const std::uint32_t a = base64Value(src[0]);
        const std::uint32_t b = base64Value(src[1]);
        const std::uint32_t c = base64Value(src[2]);
        const std::uint32_t d = base64Value(src[3]);
        if ((a | b | c | d) & 0x80)
            return -1;
        const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
        *dst++ = char(bits >> 16);
        *dst++ = char(bits >> 8);
        *dst++ = char(bits);
    }
    if (padding == 0)
        return dst - start;
    // The last group: three characters before one "=", two before "==". The bits below the last
    // byte must be zero, so that one text has exactly one meaning.
    const std::uint32_t a = base64Value(src[0]);
    const std::uint32_t b = base64Value(src[1]);
    const std::uint32_t c = padding == 1 ? base64Value(src[2]) : 0;
    if ((a | b | c) & 0x80)
        return -1;
    if (padding == 1) {
        if (c & 0x3)
            return -1;
        const std::uint32_t bits = (a << 12) | (b << 6) | c;
        *dst++ = char(bits >> 10);
        *dst++ = char(bits >> 2);
    } else {
        if (b & 0xf)
            return -1;
        *dst++ = char(((a << 6) | b) >> 4);
    }
    return dst - start;
}

} // namespace

std::optional<QByteArray> decodeBase64Strict(QStringView text)
{
    QByteArray out(text.size() / 4 * 3, Qt::Uninitialized);
    const qsizetype written = decodeBase64Into(text.utf16(), text.size(), out.data());
    if (written < 0)
        return std::nullopt;
    out.truncate(written);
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
    return decrypt(QStringView(encryptedText));
}

QString FieldDecryptor::decrypt(QStringView encryptedText)
{
    return decryptOrStandIn(reinterpret_cast<const char16_t*>(encryptedText.utf16()), encryptedText.size());
}

QString FieldDecryptor::decrypt(QByteArrayView encryptedText)
{
    return decryptOrStandIn(encryptedText.data(), encryptedText.size());
}

std::optional<QString> FieldDecryptor::tryDecrypt(const QString& encryptedText)
{
    try {
        return decryptOrThrow(reinterpret_cast<const char16_t*>(encryptedText.utf16()), encryptedText.size());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <typename Char> QString FieldDecryptor::decryptOrStandIn(const Char* text, qsizetype size)
{
    try {
        return decryptOrThrow(text, size);
    } catch (const DecryptError& e) {
        consoleLine(QStringLiteral("Error al descifrar: ") + e.message());
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("Error al descifrar: ") + errorText(e));
    }
    return CryptoService::kDecryptionFailure;
}

template <typename Char> QString FieldDecryptor::decryptOrThrow(const Char* text, qsizetype size)
{
    if (size == 0)
        return QString();
    // A well-formed text has its separators where the nonce's 16 characters and the tag's 24 put
    // them, and no other (":" is no Base64 character): looked at there first, the text is not
    // searched three times. Anything else is searched to tell what is wrong with it.
    const std::basic_string_view<Char> field(text, std::size_t(size));
    qsizetype first = kNonceChars;
    qsizetype second = size - kTagChars - 1;
    if (second <= first || field[std::size_t(first)] != Char(':') || field[std::size_t(second)] != Char(':')) {
        const auto at = [&field](std::size_t from) {
            const std::size_t found = field.find(Char(':'), from);
            return found == field.npos ? qsizetype(-1) : qsizetype(found);
        };
        first = at(0);
        second = first < 0 ? -1 : at(std::size_t(first) + 1);
        if (second < 0 || at(std::size_t(second) + 1) >= 0)
            throw DecryptError(QStringLiteral("Formato de texto cifrado inválido"));
    }
    // Decoded on the stack when the field is short (nearly always): no allocation per field. The
    // ciphertext is decrypted where it was decoded, and the buffer is wiped before it goes.
    const qsizetype nonceChars = first;
    const qsizetype cipherChars = second - first - 1;
    const qsizetype tagChars = size - second - 1;
    constexpr qsizetype kStackBytes = 1024;
    std::array<char, kStackBytes> stack;
    std::unique_ptr<char[]> heap;
    const qsizetype room = cipherChars / 4 * 3;
    char* plain = stack.data();
    if (room > kStackBytes) {
        heap = std::make_unique<char[]>(std::size_t(room));
        plain = heap.get();
    }
    const auto wipe = qScopeGuard([plain, room] { secureWipe(plain, std::size_t(std::max<qsizetype>(room, 0))); });
    if (nonceChars != kNonceChars || tagChars != kTagChars) {
        // Not the sizes of a nonce and a tag: a text that is not base64 is told apart from one of
        // the wrong size, as for any other field.
        const auto valid = [](const Char* chars, qsizetype count) {
            std::vector<char> scratch(std::size_t(std::max<qsizetype>(count, 0) / 4 * 3 + 1));
            return decodeBase64Into(chars, count, scratch.data()) >= 0;
        };
        if (!valid(text, nonceChars) || !valid(text + first + 1, cipherChars) || !valid(text + second + 1, tagChars))
            throw DecryptError(QStringLiteral("base64 inválido"));
        throw DecryptError(QStringLiteral("longitud de nonce o etiqueta inválida"));
    }
    std::array<char, kNonceChars / 4 * 3> nonce;
    std::array<char, kTagChars / 4 * 3> tag;
    const qsizetype nonceLength = decodeBase64Into(text, nonceChars, nonce.data());
    const qsizetype cipherLength = decodeBase64Into(text + first + 1, cipherChars, plain);
    const qsizetype tagLength = decodeBase64Into(text + second + 1, tagChars, tag.data());
    if (nonceLength < 0 || cipherLength < 0 || tagLength < 0)
        throw DecryptError(QStringLiteral("base64 inválido"));
    if (nonceLength != CryptoService::kNonceLength || tagLength != CryptoService::kTagLength)
        throw DecryptError(QStringLiteral("longitud de nonce o etiqueta inválida"));
    if (!m_context)
        throw DecryptError(m_keyFailure);

    // A new nonce and the expected tag on the keyed context: the key schedule stays, the rest
    // starts over.
    EVP_CIPHER_CTX* ctx = m_context.get();
    auto* bytes = reinterpret_cast<unsigned char*>(plain);
    const OSSL_PARAM withTag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), std::size_t(tagLength)),
        OSSL_PARAM_construct_end(),
    };
    int len = 0;
    int last = 0;
    const bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()),
                                        withTag) == 1 &&
                    EVP_DecryptUpdate(ctx, bytes, &len, bytes, static_cast<int>(cipherLength)) == 1 &&
                    EVP_DecryptFinal_ex(ctx, bytes + len, &last) == 1;
    if (!ok)
        throw DecryptError(QStringLiteral("la etiqueta de autenticación no coincide"));
    // A leading U+FEFF is part of the user's text, not a byte-order mark to drop. Decoded on the
    // stack too, so that the text is allocated once at its size.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QByteArrayView utf8(plain, cipherLength);
    // Code units left uninitialised (an array of QChar would clear them first for every field).
    std::array<char16_t, kStackBytes> stackText;
    std::unique_ptr<char16_t[]> heapText;
    auto* text16 = reinterpret_cast<QChar*>(stackText.data());
    // UTF-8 never takes fewer bytes than UTF-16 takes code units; one to spare.
    if (cipherLength + 1 > kStackBytes) {
        heapText = std::make_unique<char16_t[]>(std::size_t(cipherLength + 1));
        text16 = reinterpret_cast<QChar*>(heapText.get());
    }
    const qsizetype units = decoder.appendToBuffer(text16, utf8) - text16;
    const auto wipeText16 = qScopeGuard(
        [text16, units] { secureWipe(text16, std::size_t(std::max<qsizetype>(units, 0)) * sizeof(QChar)); });
    if (decoder.hasError())
        throw DecryptError(QStringLiteral("UTF-8 inválido"));
    return QString(text16, units);
}
