#include "crypto/crypto_service.h"
#include "protocol/errors.h"
#include "test_context.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTest>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <sys/resource.h>

using namespace Qt::StringLiterals;

namespace {

const QString kFormatLine = u"Error al descifrar: Formato de texto cifrado inválido"_s;
const QString kBase64Line = u"Error al descifrar: base64 inválido"_s;
const QString kLengthLine = u"Error al descifrar: longitud de nonce o etiqueta inválida"_s;
const QString kTagLine = u"Error al descifrar: la etiqueta de autenticación no coincide"_s;
const QString kUtf8Line = u"Error al descifrar: UTF-8 inválido"_s;
const QString kLockedLine = u"Error al descifrar: Exception: la bóveda está bloqueada"_s;

VaultKey keyFromBytes(const QByteArray& bytes)
{
    Q_ASSERT(bytes.size() == VaultKey::kSize);
    return VaultKey(std::span<const std::uint8_t, VaultKey::kSize>(
        reinterpret_cast<const std::uint8_t*>(bytes.constData()), VaultKey::kSize));
}

QByteArray keyBytes(char first)
{
    QByteArray bytes(VaultKey::kSize, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(first + i);
    return bytes;
}

struct Sealed
{
    QByteArray cipher;
    QByteArray tag;
};

// AES-256-GCM straight through OpenSSL, independent of the code under test: lets the tests build
// field texts around any plaintext bytes, valid UTF-8 or not.
Sealed gcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Sealed out{QByteArray(plain.size(), '\0'), QByteArray(16, '\0')};
    int len = 0;
    const auto u = [](const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); };
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) == 1 &&
              EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.cipher.data()), &len, u(plain),
                                int(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.cipher.data()) + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) == 1;
    Q_ASSERT(ok);
    Q_UNUSED(ok);
    return out;
}

std::optional<QByteArray> gcmOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& cipher,
                                  QByteArray tag)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray plain(cipher.size(), '\0');
    int len = 0;
    const auto u = [](const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); };
    const bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, u(cipher),
                                      int(cipher.size())) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tag.size()), tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    if (!ok)
        return std::nullopt;
    return plain;
}

QString fieldText(const QByteArray& nonce, const QByteArray& cipher, const QByteArray& tag)
{
    return QString::fromLatin1(nonce.toBase64() + ':' + cipher.toBase64() + ':' + tag.toBase64());
}

QString sealedField(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain)
{
    const Sealed s = gcmSeal(key, nonce, plain);
    return fieldText(nonce, s.cipher, s.tag);
}

// The i-th of the three parts of a field text, decoded, with one bit flipped in byte `index`.
QString flipByte(const QString& field, int part, int index)
{
    QStringList parts = field.split(u':');
    QByteArray bytes = QByteArray::fromBase64(parts[part].toLatin1());
    bytes[index] = char(bytes[index] ^ 0x01);
    parts[part] = QString::fromLatin1(bytes.toBase64());
    return parts.join(u':');
}

// Gives a fixed value from fill() so encryption under a known nonce can be checked exactly.
class FixedRandomSource final : public RandomSource
{
public:
    explicit FixedRandomSource(QByteArray bytes)
        : m_bytes(std::move(bytes))
    {
    }
    void fill(std::span<std::uint8_t> out) override
    {
        if (out.size() != std::size_t(m_bytes.size()))
            throw std::runtime_error("unexpected draw size");
        std::copy(m_bytes.begin(), m_bytes.end(), out.begin());
        ++draws;
    }
    int draws = 0;

private:
    QByteArray m_bytes;
};

enum class KeyKind { Right, Other, Locked };

} // namespace

Q_DECLARE_METATYPE(KeyKind)

class TestCryptoService : public QObject
{
    Q_OBJECT

private:
    const QByteArray m_keyBytes = keyBytes(0x10);
    const VaultKey m_key = keyFromBytes(m_keyBytes);
    const QByteArray m_nonce = QByteArray::fromHex("000102030405060708090a0b");

private Q_SLOTS:
    // ---- the key in memory ----------------------------------------------------------------------

    // The key's page is locked in memory (never swapped out) and kept out of core dumps, as the
    // kernel reports its mapping; every holder shares that one page.
    void keyLivesOnALockedPageKeptOutOfDumps()
    {
        std::array<std::uint8_t, VaultKey::kSize> bytes{};
        bytes.fill(0x5a);
        const VaultKey key(bytes);
        const VaultKey copy = key;
        QCOMPARE(copy.data(), key.data());
        const auto address = reinterpret_cast<std::uintptr_t>(key.data());

        QFile smaps(u"/proc/self/smaps"_s);
        QVERIFY(smaps.open(QIODevice::ReadOnly));
        bool inMapping = false;
        QList<QByteArray> flags;
        for (const QByteArray& line : smaps.readAll().split('\n')) {
            const QList<QByteArray> range = line.split(' ').value(0).split('-');
            if (range.size() == 2 && !line.startsWith("VmFlags")) {
                bool okStart = false, okEnd = false;
                const auto start = range[0].toULongLong(&okStart, 16);
                const auto end = range[1].toULongLong(&okEnd, 16);
                if (okStart && okEnd)
                    inMapping = address >= start && address < end;
            } else if (inMapping && line.startsWith("VmFlags:")) {
                flags = line.simplified().split(' ');
                break;
            }
        }
        QVERIFY2(flags.contains("dd"), flags.join(' ').constData());
        // Locking may meet the memory-lock limit; where it is allowed it must have happened.
        // (AddressSanitizer turns mlock into a no-op, so a sanitized build cannot show it.)
        rlimit limit{};
        ::getrlimit(RLIMIT_MEMLOCK, &limit);
#ifndef __SANITIZE_ADDRESS__
        if (limit.rlim_cur >= 64 * 1024)
            QVERIFY2(flags.contains("lo"), flags.join(' ').constData());
#endif
    }

    // ---- key derivation -----------------------------------------------------------------------

    // The vault key equals what Debian's `argon2` command gives for the same fixed parameters.
    // The command takes the salt as a text argument, hence the ASCII salts.
    void deriveMatchesArgon2Command_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("salt");
        QTest::newRow("ascii") << u"correct horse battery staple"_s << QByteArray("saltsaltsaltsalt");
        QTest::newRow("latin letters") << u"contraseña-ñandú Ünïcödé"_s << QByteArray("0123456789abcdef");
        QTest::newRow("beyond the BMP") << u"clave 😀 𝄞 ☃"_s << QByteArray("Zz9!Zz9!Zz9!Zz9!");
    }
    void deriveMatchesArgon2Command()
    {
        QFETCH(QString, password);
        QFETCH(QByteArray, salt);
        const QString argon2 = QStandardPaths::findExecutable(u"argon2"_s);
        QVERIFY2(!argon2.isEmpty(), "the argon2 command (Debian package argon2) is needed");

        QProcess process;
        process.start(argon2, {QString::fromLatin1(salt), u"-id"_s, u"-t"_s, u"10"_s, u"-k"_s, u"65536"_s, u"-p"_s,
                               u"4"_s, u"-l"_s, u"32"_s, u"-r"_s});
        QVERIFY(process.waitForStarted());
        process.write(password.toUtf8());
        process.closeWriteChannel();

        const VaultKey key = waitFor(CryptoService().deriveKeyFromPassword(password, salt));

        // The event loop of waitFor may already have seen it end.
        if (process.state() != QProcess::NotRunning)
            QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QByteArray expected = process.readAllStandardOutput().trimmed();
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(key.data()), 32).toHex(), expected);
    }

    void oneSaltByteChangesTheKey()
    {
        QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        const VaultKey a = CryptoService::deriveKeyBlocking(u"misma clave"_s, salt);
        salt[15] = char(salt[15] ^ 0x80);
        const VaultKey b = CryptoService::deriveKeyBlocking(u"misma clave"_s, salt);
        QVERIFY(!std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin()));
        QVERIFY(CryptoService::hashKeyForVerification(a) != CryptoService::hashKeyForVerification(b));
    }

    void derivationFailureReachesTheCaller()
    {
        // Argon2id refuses salts under 8 bytes; the caller sees the failure through the future.
        QVERIFY_THROWS_EXCEPTION(AppError, waitFor(CryptoService().deriveKeyFromPassword(u"x"_s, "short")));
        try {
            CryptoService::deriveKeyBlocking(u"x"_s, "short");
            QFAIL("a 5-byte salt was accepted");
        } catch (const AppError& e) {
            QCOMPARE(e.message(), u"Argon2id falló: Salt is too short"_s);
        }
    }

    // ---- salt and verification hash -----------------------------------------------------------

    void saltIsSixteenDrawnBytesInOrder()
    {
        const QByteArray drawn = QByteArray::fromHex("f00102030405060708090a0b0c0d0eff");
        SequenceRandomSource random(drawn);
        QCOMPARE(CryptoService(&random).generateSalt(), drawn);
        QCOMPARE(CryptoService().generateSalt().size(), 16);
        QVERIFY(CryptoService().generateSalt() != CryptoService().generateSalt());
    }

    void verificationHashIsSha256OfTheKeyBytes()
    {
        QCOMPARE(CryptoService::hashKeyForVerification(keyFromBytes(QByteArray(32, '\0'))).toHex(),
                 QByteArray("66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925"));
        QCOMPARE(CryptoService::hashKeyForVerification(keyFromBytes(keyBytes(0))).toBase64(),
                 QByteArray("Yw3NKWbEM2aRElRIu7JbT/QSpJxzLbLIq8G4WBvXEN0="));
    }

    void hashComparison_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        const QByteArray h = QByteArray::fromHex("66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
        QByteArray lastDiffers = h;
        lastDiffers[31] = char(lastDiffers[31] ^ 1);
        QTest::newRow("same") << h << QByteArray(h) << true;
        QTest::newRow("last byte differs") << h << lastDiffers << false;
        QTest::newRow("prefix") << h << h.left(31) << false;
        QTest::newRow("empty stored hash") << h << QByteArray() << false;
    }
    void hashComparison()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        QCOMPARE(CryptoService::areHashesEqual(a, b), equal);
    }

    // ---- strict base64 (field parts, stored salt and hash) ---------------------------------------

    void strictBase64_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes"); // null: rejected
        QTest::newRow("empty") << QString() << QByteArray("");
        QTest::newRow("one byte") << u"/w=="_s << QByteArray("\xff");
        QTest::newRow("two bytes") << u"AP8="_s << QByteArray("\x00\xff", 2);
        QTest::newRow("three bytes") << u"+/+/"_s << QByteArray::fromHex("fbffbf");
        QTest::newRow("salt") << u"AAECAwQFBgcICQoLDA0ODw=="_s
                              << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
        QTest::newRow("missing padding") << u"AP8"_s << QByteArray();
        QTest::newRow("padding only") << u"===="_s << QByteArray();
        QTest::newRow("three padding") << u"A==="_s << QByteArray();
        QTest::newRow("padding inside") << u"AA==AAAA"_s << QByteArray();
        QTest::newRow("stray bits, one byte") << u"/x=="_s << QByteArray();
        QTest::newRow("stray bits, two bytes") << u"AP9="_s << QByteArray();
        QTest::newRow("url-safe") << u"-_-_"_s << QByteArray();
        QTest::newRow("space") << u"AA A"_s << QByteArray();
        QTest::newRow("line break") << u"AAAA\nAAAA"_s << QByteArray();
        QTest::newRow("non-ASCII") << u"AAÁA"_s << QByteArray();
        // U+0141's low byte is "A": a decoder that looks at one byte per character would accept it.
        QTest::newRow("non-ASCII, low byte in the alphabet") << u"AA\u0141A"_s << QByteArray();
        QTest::newRow("non-ASCII before padding") << u"AAAA\u0141A=="_s << QByteArray();
        QTest::newRow("outside the alphabet before one =") << u"AA*="_s << QByteArray();
    }
    void strictBase64()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        const auto decoded = decodeBase64Strict(text);
        QCOMPARE(decoded.has_value(), !bytes.isNull());
        if (decoded)
            QCOMPARE(*decoded, bytes);
    }

    // Whatever Qt's encoder writes, the strict decoder reads back.
    void strictBase64ReadsEveryEncoding()
    {
        for (int length = 0; length < 70; ++length) {
            const QByteArray bytes = systemRandom().bytes(length);
            const auto decoded = decodeBase64Strict(QString::fromLatin1(bytes.toBase64()));
            QVERIFY(decoded);
            QCOMPARE(*decoded, bytes);
        }
    }

    // ---- field encryption ---------------------------------------------------------------------

    // McGrew–Viega test cases 13–15 (AES-256, 96-bit IV, no additional data), written as field
    // texts and read back by decrypt. Case 15's plaintext is not UTF-8, so the tag verifies and
    // the text decoding is what fails.
    void publishedGcmVectors_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("iv");
        QTest::addColumn<QByteArray>("cipher");
        QTest::addColumn<QByteArray>("tag");
        QTest::addColumn<QByteArray>("plain");
        const QByteArray zeroKey(32, '\0'), zeroIv(12, '\0');
        QTest::newRow("case 13") << zeroKey << zeroIv << QByteArray()
                                 << QByteArray::fromHex("530f8afbc74536b9a963b4f1c4cb738b") << QByteArray();
        QTest::newRow("case 14") << zeroKey << zeroIv << QByteArray::fromHex("cea7403d4d606b6e074ec5d3baf39d18")
                                 << QByteArray::fromHex("d0d1c8a799996bf0265b98b5d48ab919") << QByteArray(16, '\0');
        QTest::newRow("case 15")
            << QByteArray::fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308")
            << QByteArray::fromHex("cafebabefacedbaddecaf888")
            << QByteArray::fromHex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                                   "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad")
            << QByteArray::fromHex("b094dac5d93471bdec1a502270e3cc6c")
            << QByteArray::fromHex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                   "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    }
    void publishedGcmVectors()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, iv);
        QFETCH(QByteArray, cipher);
        QFETCH(QByteArray, tag);
        QFETCH(QByteArray, plain);
        const VaultKey vaultKey = keyFromBytes(key);
        const QString field = fieldText(iv, cipher, tag);

        ConsoleCapture console;
        const QString decrypted = CryptoService().decrypt(field, vaultKey);
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString expected = utf8(plain);
        if (utf8.hasError()) {
            QCOMPARE(decrypted, CryptoService::kDecryptionFailure);
            QCOMPARE(console.lines(), QStringList{kUtf8Line});
            return;
        }
        QCOMPARE(decrypted, expected);
        QVERIFY(console.lines().isEmpty());
        if (!plain.isEmpty()) {
            // And the other way: the same nonce gives the published ciphertext and tag.
            FixedRandomSource nonce(iv);
            QCOMPARE(CryptoService(&nonce).encrypt(expected, vaultKey), field);
        }
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("one byte") << u"a"_s;
        QTest::newRow("ñ") << u"ñ"_s;
        QTest::newRow("accents") << u"áéíóú ÁÉÍÓÚ ü Ç àè"_s;
        QTest::newRow("beyond the BMP") << u"clave 😀𝄞 fin"_s;
        QTest::newRow("leading U+FEFF") << u"\uFEFFhola"_s;
        QTest::newRow("colons inside") << u"a:b::c"_s;
        QTest::newRow("control characters") << QString::fromUtf8("a\0b\n\t", 5);
        QTest::newRow("long") << QString(3000, u'x') + u"€"_s;
        QTest::newRow("1,024 bytes") << QString(1024, u'y');
        QTest::newRow("1,025 bytes") << QString(1025, u'z');
    }
    void roundTrip()
    {
        QFETCH(QString, text);
        CryptoService crypto;
        ConsoleCapture console;
        const QString field = crypto.encrypt(text, m_key);
        const QStringList parts = field.split(u':');
        QCOMPARE(parts.size(), 3);
        const qsizetype n = text.toUtf8().size();
        QCOMPARE(parts[0].size(), 16);
        QCOMPARE(parts[1].size(), 4 * ((n + 2) / 3));
        QCOMPARE(parts[2].size(), 24);
        QCOMPARE(crypto.decrypt(field, m_key), text);
        // The stored bytes, as the list reads them, decrypt the same.
        QCOMPARE(FieldDecryptor(m_key).decrypt(QByteArrayView(field.toLatin1())), text);
        // An independent AES-GCM reads the same bytes.
        const auto opened =
            gcmOpen(m_keyBytes, QByteArray::fromBase64(parts[0].toLatin1()),
                    QByteArray::fromBase64(parts[1].toLatin1()), QByteArray::fromBase64(parts[2].toLatin1()));
        QVERIFY(opened);
        QCOMPARE(*opened, text.toUtf8());
        QVERIFY(console.lines().isEmpty());
    }

    void oneByteGivesSixteenFourTwentyFour()
    {
        const QString field = CryptoService().encrypt(u"x"_s, m_key);
        static const QRegularExpression shape(u"^[A-Za-z0-9+/]{16}:[A-Za-z0-9+/]{2}==:[A-Za-z0-9+/]{22}==$"_s);
        QVERIFY2(shape.match(field).hasMatch(), qPrintable(field));
    }

    void sameTextTwiceGivesTwoTexts()
    {
        CryptoService crypto;
        const QString a = crypto.encrypt(u"repetido"_s, m_key);
        const QString b = crypto.encrypt(u"repetido"_s, m_key);
        QVERIFY(a != b);
        QVERIFY(a.section(u':', 0, 0) != b.section(u':', 0, 0));
        QCOMPARE(crypto.decrypt(a, m_key), u"repetido"_s);
        QCOMPARE(crypto.decrypt(b, m_key), u"repetido"_s);
    }

    void emptyTextStandsForItself()
    {
        FixedRandomSource random(QByteArray(12, '\0'));
        CryptoService crypto(&random);
        ConsoleCapture console;
        QCOMPARE(crypto.encrypt(QString(), m_key), QString());
        QCOMPARE(random.draws, 0); // no nonce is spent on nothing
        QCOMPARE(crypto.decrypt(QString(), m_key), QString());
        QCOMPARE(crypto.decrypt(QString(), VaultKey()), QString());
        QVERIFY(console.lines().isEmpty());
    }

    void decryptFailure_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<KeyKind>("keyKind");
        QTest::addColumn<QString>("line");

        const QString good = sealedField(m_keyBytes, m_nonce, "hola mundo");
        const QStringList p = good.split(u':');
        const auto join = [](QStringList parts) { return parts.join(u':'); };
        const auto withPart = [&](int i, const QString& value) {
            QStringList parts = p;
            parts[i] = value;
            return join(parts);
        };

        QTest::newRow("no colon") << u"textoSinSeparadores"_s << KeyKind::Right << kFormatLine;
        QTest::newRow("two parts") << join({p[0], p[1]}) << KeyKind::Right << kFormatLine;
        QTest::newRow("four parts") << good + u":AAAA"_s << KeyKind::Right << kFormatLine;
        QTest::newRow("trailing colon") << good + u":"_s << KeyKind::Right << kFormatLine;
        // Separators where a well-formed text has them, and one more between them.
        QTest::newRow("colon inside the ciphertext")
            << withPart(1, p[1].left(4) + u":"_s + p[1].mid(4)) << KeyKind::Right << kBase64Line;

        QTest::newRow("foreign character") << withPart(0, p[0].left(15) + u"*"_s) << KeyKind::Right << kBase64Line;
        QTest::newRow("space inside") << withPart(0, p[0].left(4) + u" "_s + p[0].mid(5)) << KeyKind::Right
                                      << kBase64Line;
        QTest::newRow("url-safe alphabet") << withPart(0, p[0].left(15) + u"-"_s) << KeyKind::Right << kBase64Line;
        QTest::newRow("padding missing") << withPart(2, p[2].left(22)) << KeyKind::Right << kBase64Line;
        QTest::newRow("padding in the middle") << withPart(1, u"AA==AAAA"_s) << KeyKind::Right << kBase64Line;
        QTest::newRow("three padding characters") << withPart(1, u"A==="_s) << KeyKind::Right << kBase64Line;
        QTest::newRow("newline after tag") << good + u"\n"_s << KeyKind::Right << kBase64Line;
        {
            // Same bytes, but stray bits in the last character before the padding.
            const QString one = sealedField(m_keyBytes, m_nonce, "z");
            QStringList parts = one.split(u':');
            static const QString alphabet = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"_s;
            parts[1][1] = alphabet.at(alphabet.indexOf(parts[1][1]) | 1);
            QTest::newRow("non-canonical base64") << join(parts) << KeyKind::Right << kBase64Line;
        }

        QTest::newRow("empty parts") << u"::"_s << KeyKind::Right << kLengthLine;
        QTest::newRow("16-byte nonce") << fieldText(QByteArray(16, 'n'),
                                                    gcmSeal(m_keyBytes, QByteArray(16, 'n'), "hola").cipher,
                                                    gcmSeal(m_keyBytes, QByteArray(16, 'n'), "hola").tag)
                                       << KeyKind::Right << kLengthLine;
        QTest::newRow("truncated tag") << withPart(2, QString::fromLatin1(
                                                          QByteArray::fromBase64(p[2].toLatin1()).left(12).toBase64()))
                                       << KeyKind::Right << kLengthLine;

        QTest::newRow("nonce altered") << flipByte(good, 0, 0) << KeyKind::Right << kTagLine;
        QTest::newRow("ciphertext altered") << flipByte(good, 1, 3) << KeyKind::Right << kTagLine;
        QTest::newRow("tag altered") << flipByte(good, 2, 15) << KeyKind::Right << kTagLine;
        QTest::newRow("ciphertext removed") << withPart(1, QString()) << KeyKind::Right << kTagLine;
        QTest::newRow("wrong key") << good << KeyKind::Other << kTagLine;
        QTest::newRow("locked vault") << good << KeyKind::Locked << kLockedLine;

        QTest::newRow("stray continuation byte")
            << sealedField(m_keyBytes, m_nonce, "ab\x80") << KeyKind::Right << kUtf8Line;
        QTest::newRow("truncated sequence")
            << sealedField(m_keyBytes, m_nonce, "ma\xC3") << KeyKind::Right << kUtf8Line;
        QTest::newRow("encoded surrogate")
            << sealedField(m_keyBytes, m_nonce, "\xED\xA0\x80") << KeyKind::Right << kUtf8Line;
        QTest::newRow("overlong slash") << sealedField(m_keyBytes, m_nonce, "\xC0\xAF") << KeyKind::Right << kUtf8Line;
        QTest::newRow("beyond U+10FFFF") << sealedField(m_keyBytes, m_nonce, "\xF4\x90\x80\x80") << KeyKind::Right
                                         << kUtf8Line;
    }
    void decryptFailure()
    {
        QFETCH(QString, text);
        QFETCH(KeyKind, keyKind);
        QFETCH(QString, line);
        const VaultKey key = keyKind == KeyKind::Right   ? m_key
                             : keyKind == KeyKind::Other ? keyFromBytes(keyBytes(0x11))
                                                         : VaultKey();
        ConsoleCapture console;
        QString result;
        try {
            result = CryptoService().decrypt(text, key);
        } catch (...) {
            QFAIL("decrypt threw");
        }
        QCOMPARE(result, u"Error: no se pudo descifrar"_s);
        QCOMPARE(console.lines(), QStringList{line});
        // The same text as stored bytes fails the same way.
        const QByteArray bytes = text.toUtf8();
        QCOMPARE(FieldDecryptor(key).decrypt(QByteArrayView(bytes)), u"Error: no se pudo descifrar"_s);
        QCOMPARE(console.lines(), (QStringList{line, line}));
    }

    // One keyed context reads a whole list: a field that fails half-way (after the nonce is set,
    // or after the text is decrypted) leaves it ready for the next one.
    void oneDecryptorReadsOnAfterEachFailure()
    {
        CryptoService crypto;
        const QString good = crypto.encrypt(u"dato secreto"_s, m_key);
        const QStringList failing = {
            flipByte(good, 2, 15),                                   // tag
            flipByte(good, 1, 3),                                    // ciphertext
            sealedField(m_keyBytes, m_nonce, "ab\x80"),              // not UTF-8, after a good tag
            crypto.encrypt(u"otra"_s, keyFromBytes(keyBytes(0x11))), // another key
        };
        ConsoleCapture console;
        FieldDecryptor fields(m_key);
        for (int round = 0; round < 3; ++round) {
            for (const QString& bad : failing) {
                QCOMPARE(fields.decrypt(bad), CryptoService::kDecryptionFailure);
                const QString text = u"entrada %1 ñ"_s.arg(round).repeated(round + 1);
                QCOMPARE(fields.decrypt(crypto.encrypt(text, m_key)), text);
            }
        }
        QCOMPARE(console.lines().size(), 3 * failing.size());
        QCOMPARE(fields.decrypt(QString()), QString());
        // A locked vault: every field fails, saying why.
        FieldDecryptor locked{VaultKey()};
        QCOMPARE(locked.decrypt(good), CryptoService::kDecryptionFailure);
    }

    void alteringAnyByteFails()
    {
        CryptoService crypto;
        const QString good = crypto.encrypt(u"dato secreto"_s, m_key);
        ConsoleCapture console;
        int cases = 0;
        for (int part = 0; part < 3; ++part) {
            const int length = int(QByteArray::fromBase64(good.section(u':', part, part).toLatin1()).size());
            for (int i = 0; i < length; ++i, ++cases)
                QVERIFY2(crypto.decrypt(flipByte(good, part, i), m_key) == CryptoService::kDecryptionFailure,
                         qPrintable(u"part %1 byte %2"_s.arg(part).arg(i)));
        }
        QCOMPARE(cases, 12 + 12 + 16);
        QCOMPARE(console.lines().size(), cases);
    }
};

QTEST_GUILESS_MAIN(TestCryptoService)
#include "tst_crypto_service.moc"
