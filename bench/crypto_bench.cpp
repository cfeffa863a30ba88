// Speed and memory of the vault cryptography: key derivation against Debian's `argon2` command and
// against libargon2 in this process, one field through encrypt and decrypt, one one-time code from
// its stored secret (totp_code_us: decrypt, read the address, HMAC), and the memory one derivation
// takes and gives back.
#include "crypto/argon2id.h"
#include "crypto/crypto_service.h"
#include "crypto/totp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const QString kPassword = QStringLiteral("contraseña maestra de prueba");
const QByteArray kSalt("saltsaltsaltsalt"); // ASCII: the command takes the salt as text

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print(const char* name, double value, const char* unit)
{
    std::printf("bench %s %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

// Processor time (user + system, all threads) of this process or of its finished children.
double cpuMs(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

struct Timing
{
    double wallMs = 0;
    double cpuMs = 0;
};

Timing derive()
{
    const double cpuBefore = cpuMs(RUSAGE_SELF);
    QElapsedTimer timer;
    timer.start();
    const VaultKey key = CryptoService::deriveKeyBlocking(kPassword, kSalt);
    return {timer.nsecsElapsed() / 1e6, cpuMs(RUSAGE_SELF) - cpuBefore};
}

// The same derivation with libargon2 filling the memory, as the vault did before it had its own.
Timing deriveWithLibargon2(QByteArray* hex = nullptr)
{
    const QByteArray password = kPassword.toUtf8();
    std::array<std::uint8_t, VaultKey::kSize> out{};
    const double cpuBefore = cpuMs(RUSAGE_SELF);
    QElapsedTimer timer;
    timer.start();
    const int rc =
        argon2idHash({CryptoService::kArgonIterations, CryptoService::kArgonMemoryKiB, CryptoService::kArgonLanes},
                     password.constData(), std::size_t(password.size()), kSalt.constData(), std::size_t(kSalt.size()),
                     nullptr, 0, nullptr, 0, out.data(), out.size(), Argon2Fill::Library);
    const Timing timing{timer.nsecsElapsed() / 1e6, cpuMs(RUSAGE_SELF) - cpuBefore};
    if (rc != 0) {
        std::fprintf(stderr, "libargon2 failed: %d\n", rc);
        std::exit(1);
    }
    if (hex)
        *hex = QByteArray(reinterpret_cast<const char*>(out.data()), int(out.size())).toHex();
    return timing;
}

// The whole process, from start to exit: what running the command costs.
Timing runCommand(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    const double cpuBefore = cpuMs(RUSAGE_CHILDREN);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    process.write(kPassword.toUtf8());
    process.closeWriteChannel();
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        std::fprintf(stderr, "argon2 failed: %s\n", process.readAllStandardError().constData());
        std::exit(1);
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    if (output)
        *output = process.readAllStandardOutput().trimmed();
    return {ms, cpuMs(RUSAGE_CHILDREN) - cpuBefore};
}

// Resident memory of this process in KiB, as the kernel counts it ("VmRSS", "VmHWM").
qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+) kB").arg(QLatin1String(field)),
                                  QRegularExpression::MultilineOption);
    return line.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString argon2 = QStandardPaths::findExecutable(QStringLiteral("argon2"));
    if (argon2.isEmpty()) {
        std::fprintf(stderr, "the argon2 command (Debian package argon2) is needed\n");
        return 1;
    }
    const QStringList fixed = {QString::fromLatin1(kSalt), QStringLiteral("-id"), QStringLiteral("-t"),
                               QStringLiteral("10"),       QStringLiteral("-k"),  QStringLiteral("65536"),
                               QStringLiteral("-p"),       QStringLiteral("4"),   QStringLiteral("-l"),
                               QStringLiteral("32"),       QStringLiteral("-r")};

    // Memory first, while the process is still small: reset the high-water mark, derive once.
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    const bool canReset = clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
    clearRefs.close();
    const qint64 before = statusKiB("VmRSS");
    QByteArray ours;
    {
        const VaultKey key = CryptoService::deriveKeyBlocking(kPassword, kSalt);
        ours = QByteArray(reinterpret_cast<const char*>(key.data()), 32).toHex();
    }
    const qint64 peak = statusKiB("VmHWM");
    const qint64 after = statusKiB("VmRSS");

    // Same answer as the reference, or the timings mean nothing.
    QByteArray reference;
    runCommand(argon2, fixed, &reference);
    if (reference != ours) {
        std::fprintf(stderr, "derivation differs from argon2: %s vs %s\n", ours.constData(), reference.constData());
        return 1;
    }
    QByteArray libraryHex;
    deriveWithLibargon2(&libraryHex);
    if (libraryHex != ours) {
        std::fprintf(stderr, "derivation differs from libargon2: %s vs %s\n", ours.constData(), libraryHex.constData());
        return 1;
    }
    // Which fill the vault's derivation ran on: "bench kdf_fill_avx2 1 flag".
    std::fprintf(stderr, "Argon2id fill: %s\n", argon2FillName(Argon2Fill::Auto));
    std::printf("bench kdf_fill_%s 1 flag\n", argon2FillName(Argon2Fill::Auto));

    // Alternate them so that load from elsewhere on the machine falls on all alike. Processor
    // time is reported besides wall time: on a busy machine it is the steadier comparison.
    constexpr int kRuns = 7;
    std::vector<double> kdf, ref, kdfCpu, refCpu, overhead, library, libraryCpu;
    for (int i = 0; i < kRuns; ++i) {
        const Timing ours = derive();
        kdf.push_back(ours.wallMs);
        kdfCpu.push_back(ours.cpuMs);
        const Timing theirs = runCommand(argon2, fixed);
        ref.push_back(theirs.wallMs);
        refCpu.push_back(theirs.cpuMs);
        const Timing inProcess = deriveWithLibargon2();
        library.push_back(inProcess.wallMs);
        libraryCpu.push_back(inProcess.cpuMs);
        // Starting the command with almost no work: the part of kdf_ref_ms that is not Argon2id.
        overhead.push_back(runCommand(argon2, {QString::fromLatin1(kSalt), QStringLiteral("-id"), QStringLiteral("-t"),
                                               QStringLiteral("1"), QStringLiteral("-k"), QStringLiteral("8"),
                                               QStringLiteral("-p"), QStringLiteral("1"), QStringLiteral("-r")})
                               .wallMs);
    }
    print("kdf_ms", median(kdf), "ms");
    print("kdf_ref_ms", median(ref), "ms");
    print("kdf_ratio", median(kdf) / median(ref), "x");
    print("kdf_ref_process_overhead_ms", median(overhead), "ms");
    print("kdf_cpu_ms", median(kdfCpu), "ms");
    print("kdf_ref_cpu_ms", median(refCpu), "ms");
    print("kdf_cpu_ratio", median(kdfCpu) / median(refCpu), "x");
    print("kdf_libargon2_ms", median(library), "ms");
    print("kdf_libargon2_cpu_ms", median(libraryCpu), "ms");

    // One 32-character field through encrypt and decrypt.
    {
        CryptoService crypto;
        std::array<std::uint8_t, VaultKey::kSize> bytes{};
        bytes.fill(7);
        const VaultKey key(bytes);
        const QString field = QStringLiteral("usuario.ejemplo@correo-prueba.es"); // 32 bytes
        constexpr int kRounds = 20000;
        std::vector<double> perRound, cpuPerRound;
        for (int batch = 0; batch < 9; ++batch) {
            const double cpuBefore = cpuMs(RUSAGE_THREAD);
            QElapsedTimer timer;
            timer.start();
            qsizetype sink = 0;
            for (int i = 0; i < kRounds; ++i)
                sink += crypto.decrypt(crypto.encrypt(field, key), key).size();
            perRound.push_back(timer.nsecsElapsed() / 1e3 / kRounds);
            cpuPerRound.push_back((cpuMs(RUSAGE_THREAD) - cpuBefore) * 1e3 / kRounds);
            if (sink != qsizetype(kRounds) * field.size())
                return 1;
        }
        print("field_encrypt_decrypt_us", median(perRound), "us");
        print("field_encrypt_decrypt_cpu_us", median(cpuPerRound), "us");

        // The same field as a list load reads it: the stored bytes, one keyed context for the batch.
        const QByteArray stored = crypto.encrypt(field, key).toLatin1();
        std::vector<double> perField;
        constexpr int kFields = 200000;
        for (int batch = 0; batch < 9; ++batch) {
            QElapsedTimer timer;
            timer.start();
            FieldDecryptor fields(key);
            qsizetype sink = 0;
            for (int i = 0; i < kFields; ++i)
                sink += fields.decrypt(QByteArrayView(stored)).size();
            perField.push_back(timer.nsecsElapsed() / 1e3 / kFields);
            if (sink != qsizetype(kFields) * field.size())
                return 1;
        }
        print("field_list_decrypt_us", median(perField), "us");

        // What the details of an entry do each time they show its code.
        const QString sealed = crypto.encrypt(
            QStringLiteral("otpauth://totp/ACME%20Co:ana%40example.com?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
                           "&issuer=ACME%20Co&algorithm=SHA1&digits=6&period=30"),
            key);
        std::vector<double> perCode;
        for (int batch = 0; batch < 9; ++batch) {
            QElapsedTimer timer;
            timer.start();
            qsizetype sink = 0;
            for (int i = 0; i < kRounds; ++i) {
                FieldDecryptor fields(key);
                QString secret = fields.decrypt(sealed);
                const Totp::Parameters parameters = Totp::parse(secret);
                wipeText(secret);
                sink += Totp::code(parameters, 1765000000 + i).size();
            }
            perCode.push_back(timer.nsecsElapsed() / 1e3 / kRounds);
            if (sink != qsizetype(kRounds) * 6)
                return 1;
        }
        print("totp_code_us", median(perCode), "us");
    }

    if (canReset && before >= 0) {
        print("kdf_peak_mib", (peak - before) / 1024.0, "MiB");
        print("kdf_rss_after_mib", (after - before) / 1024.0, "MiB");
    } else {
        std::fprintf(stderr, "cannot read this process's memory figures\n");
    }
    return 0;
}
