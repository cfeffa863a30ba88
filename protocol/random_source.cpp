/*
 * Everything here is built on the virtual fill(): bytes() fills a fresh buffer, uuid() reshapes
 * sixteen such bytes and uniform() draws four at a time, so a deterministic source makes all three
 * repeatable.
 */
#include "protocol/random_source.h"

#include "protocol/errors.h"

#include <QUuid>

#include <openssl/rand.h>

#include <limits>

QByteArray RandomSource::bytes(qsizetype count)
{
    QByteArray out(count, Qt::Uninitialized);
    fill({reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::size_t>(count)});
    return out;
}

QString RandomSource::uuid()
{
    QByteArray random = bytes(16);
    random[6] = char((random[6] & 0x0f) | 0x40); // version 4: random
    random[8] = char((random[8] & 0x3f) | 0x80); // the variant of RFC 4122
    return QUuid::fromRfc4122(random).toString(QUuid::WithoutBraces);
}

std::uint32_t RandomSource::uniform(std::uint32_t bound)
{
    // Largest multiple of bound that fits: values at or above it would favour small results.
    const std::uint64_t range = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    // With bound 10 the range 4294967296 leaves a remainder of 6, so limit is 4294967290 and the
    // six highest values are drawn again. A bound of 0 would divide by zero here.
    const std::uint64_t limit = range - (range % bound);
    for (;;) {
        std::uint32_t value = 0;
        fill({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
        if (value < limit)
            return static_cast<std::uint32_t>(value % bound);
    }
}

void SystemRandomSource::fill(std::span<std::uint8_t> out)
{
    if (out.empty())
        return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw AppError(QStringLiteral("el generador aleatorio del sistema falló"));
}

RandomSource& systemRandom()
{
    static SystemRandomSource source;
    return source;
}
