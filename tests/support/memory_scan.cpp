/*
 * Makes random markers and searches the process's own memory for clear copies of them. A marker
 * keeps its text xored with a mask in two encodings, and reveal undoes the mask for one use. The
 * scan walks the mappings listed in /proc/self/maps, reads each readable one in overlapping chunks
 * and compares memory with the marker through the mask, so the search never assembles the clear
 * text itself.
 */
#include "memory_scan.h"

#include "crypto/secure_memory.h"
#include "protocol/random_source.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Markers are kept xor this mask.
constexpr std::uint8_t kMask = 0xA5;

// Xor with the same mask is its own inverse: 'Z' is 0x5A and becomes 0xFF, and 0xFF xor 0xA5 is
// 0x5A again. reveal relies on this.
QByteArray masked(const QByteArray& clear)
{
    QByteArray out(clear.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < clear.size(); ++i)
        out[i] = char(std::uint8_t(clear[i]) ^ kMask);
    return out;
}

} // namespace

// GCC announces the sanitizer with a macro and Clang through __has_feature, which is tested in an
// #if of its own because a compiler without it could not parse the call.
bool canScanOwnMemory()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

MemoryMarker makeMarker(const QString& name)
{
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::array<std::uint8_t, 20> random{};
    systemRandom().fill(random);
    QString clear = u"Zq"_s;
    // sizeof counts the closing NUL, so one less leaves the 57 characters: a random byte of 200
    // gives index 29, 'f'.
    for (const std::uint8_t b : random)
        clear.append(QChar::fromLatin1(kAlphabet[b % (sizeof kAlphabet - 1)]));
    QByteArray utf8 = clear.toUtf8();
    // Each UTF-16 unit takes two bytes, so 22 characters give 44. This constructor copies them,
    // which is why this array is wiped separately from the text.
    QByteArray utf16(reinterpret_cast<const char*>(clear.utf16()), clear.size() * 2);
    MemoryMarker marker{name, masked(utf8), masked(utf16)};
    // The clear forms are wiped once the masked ones exist; otherwise a later scan could report
    // what this function left behind.
    wipeText(clear);
    secureWipe(utf8);
    secureWipe(utf16);
    return marker;
}

QString reveal(const MemoryMarker& marker)
{
    // The copy shares its bytes with the marker until the loop below writes to it and detaches it,
    // so the marker stays masked.
    QByteArray utf8 = marker.maskedUtf8;
    for (char& c : utf8)
        c = char(std::uint8_t(c) ^ kMask);
    QString text = QString::fromUtf8(utf8);
    secureWipe(utf8);
    return text;
}

// Read through /proc/self/mem, which reports unreadable pages as errors instead of faulting.
QList<MemoryHit> scanOwnMemory(const QList<MemoryMarker>& markers)
{
    QList<MemoryHit> hits;
    QFile maps(u"/proc/self/maps"_s);
    if (!maps.open(QIODevice::ReadOnly))
        return hits;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return hits;
    constexpr std::size_t kChunk = 1 << 20;
    // Each read goes 128 bytes past the chunk while the loop advances by the chunk alone, so a
    // marker across a boundary is still seen whole. The overlap must stay longer than the longest
    // pattern, now 44 bytes.
    constexpr std::size_t kOverlap = 128;
    std::vector<std::uint8_t> buffer(kChunk + kOverlap);
    const auto* bufferStart = buffer.data();
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2 || !fields[1].startsWith('r'))
            continue;
        // A maps line has its path in the sixth field, and anonymous memory has none.
        const QByteArray path = fields.size() >= 6 ? fields[5] : QByteArray();
        if (path == "[vvar]" || path == "[vsyscall]")
            continue;
        const QList<QByteArray> range = fields[0].split('-');
        const std::uint64_t start = range[0].toULongLong(nullptr, 16);
        const std::uint64_t end = range[1].toULongLong(nullptr, 16);
        for (std::uint64_t at = start; at < end; at += kChunk) {
            const std::size_t want = std::size_t(std::min<std::uint64_t>(kChunk + kOverlap, end - at));
            const ssize_t got = ::pread(mem, buffer.data(), want, off_t(at));
            if (got <= 0)
                continue;
            for (const MemoryMarker& marker : markers) {
                for (const auto& [pattern, encoding] :
                     {std::pair{&marker.maskedUtf8, u"UTF-8"_s}, std::pair{&marker.maskedUtf16, u"UTF-16"_s}}) {
                    const auto length = std::size_t(pattern->size());
                    // Only the first byte is unmasked, for a quick test at each position. It needs
                    // a pattern that is not empty. The remaining bytes are compared by masking the
                    // memory instead.
                    const auto first = std::uint8_t(std::uint8_t(pattern->at(0)) ^ kMask);
                    for (std::size_t i = 0; i + length <= std::size_t(got); ++i) {
                        if (buffer[i] != first)
                            continue;
                        std::size_t k = 1;
                        while (k < length && (buffer[i + k] ^ kMask) == std::uint8_t(pattern->at(qsizetype(k))))
                            ++k;
                        // The buffer itself holds what it last read: its own range is not the program's.
                        const std::uint64_t address = at + i;
                        const bool inBuffer =
                            address >= std::uint64_t(reinterpret_cast<std::uintptr_t>(bufferStart)) &&
                            address < std::uint64_t(reinterpret_cast<std::uintptr_t>(bufferStart)) + buffer.size();
                        // A match that starts in the overlap is left to the next chunk, so it is
                        // not reported twice: one at offset 0x100010 is skipped at i = 1048592 and
                        // found again at i = 16. The last chunk has no successor and reports its
                        // own.
                        if (k == length && !inBuffer && (i < kChunk || at + kChunk >= end))
                            hits.append({marker.name, encoding,
                                         QString::fromLatin1(path.isEmpty() ? QByteArray("anonymous") : path) +
                                             u" +0x"_s + QString::number(address - start, 16)});
                    }
                }
            }
        }
    }
    ::close(mem);
    std::fill(buffer.begin(), buffer.end(), 0);
    return hits;
}
