#pragma once

#include "crypto/vault_key.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <memory>
#include <optional>

class RandomSource;
struct evp_cipher_ctx_st;

// Every cryptographic decision of the vault: the master salt, the vault key (Argon2id), the
// verification hash and the encrypted field text "base64(nonce):base64(ciphertext):base64(tag)".
// Stateless; make one wherever needed.
class CryptoService
{
public:
    static constexpr int kSaltLength = 16;
    static constexpr int kNonceLength = 12;
    static constexpr int kTagLength = 16;
    // Argon2id parameters of every vault; there is no setting to change them.
    static constexpr std::uint32_t kArgonMemoryKiB = 65536;
    static constexpr std::uint32_t kArgonIterations = 10;
    static constexpr std::uint32_t kArgonLanes = 4;

    static inline const QString kDecryptionFailure = QStringLiteral("Error: no se pudo descifrar");

    explicit CryptoService(RandomSource* random = nullptr); // nullptr: the system's secure source

    QByteArray generateSalt() const;

    // Runs Argon2id on a worker thread (its four lanes on threads of their own).
    QFuture<VaultKey> deriveKeyFromPassword(const QString& password, const QByteArray& salt) const;
    // The same, on the calling thread; for workers, tests and benchmarks.
    static VaultKey deriveKeyBlocking(const QString& password, const QByteArray& salt);

    static QByteArray hashKeyForVerification(const VaultKey& key);
    // Constant-time comparison of two digests; different lengths compare unequal.
    static bool areHashesEqual(const QByteArray& a, const QByteArray& b);

    // Throws AppError when the primitives fail.
    QString encrypt(const QString& plainText, const VaultKey& key) const;
    // Never throws: a failure writes "Error al descifrar: …" to the console and gives kDecryptionFailure.
    QString decrypt(const QString& encryptedText, const VaultKey& key) const;

private:
    RandomSource* m_random;
};

// Decrypts many field texts under one key, setting the key up once instead of for every field.
// Meant for one batch on one thread (a list load, one worker's share of it) and dropped with it:
// the cipher context holding the expanded key is wiped when it goes, and is never shared.
class FieldDecryptor
{
public:
    explicit FieldDecryptor(const VaultKey& key);
    ~FieldDecryptor();
    FieldDecryptor(const FieldDecryptor&) = delete;
    FieldDecryptor& operator=(const FieldDecryptor&) = delete;

    // As CryptoService::decrypt: never throws. The text may also come as the stored bytes (ASCII
    // when well formed).
    QString decrypt(const QString& encryptedText);
    QString decrypt(QStringView encryptedText);
    QString decrypt(QByteArrayView encryptedText);
    // The same without a stand-in: nullopt (and nothing written) when the text does not decrypt,
    // for work that must not carry a failed field on as if it were the user's text.
    std::optional<QString> tryDecrypt(const QString& encryptedText);

private:
    // Throws DecryptError (or AppError) when the text does not decrypt.
    template <typename Char> QString decryptOrThrow(const Char* text, qsizetype size);
    template <typename Char> QString decryptOrStandIn(const Char* text, qsizetype size);

    struct ContextDeleter
    {
        void operator()(evp_cipher_ctx_st* context) const;
    };
    std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> m_context; // null when keying failed
    QString m_keyFailure;                                         // why it failed
};

// Strict standard base64 (RFC 4648, "=" padding): nullopt for anything else.
std::optional<QByteArray> decodeBase64Strict(QStringView text);
