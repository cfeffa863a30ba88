#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <span>

// A source of random bytes. The system source is the OS's cryptographically secure generator;
// tests may give a deterministic one.
class RandomSource
{
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;

    QByteArray bytes(qsizetype count);
    // A version 4 (random) uuid of this source's bytes, as text without braces.
    QString uuid();
    // A uniform integer in [0, bound), by rejection sampling (no modulo bias). bound > 0.
    std::uint32_t uniform(std::uint32_t bound);
};

// The OS's cryptographically secure generator (OpenSSL RAND_bytes); throws AppError on failure.
class SystemRandomSource final : public RandomSource
{
public:
    void fill(std::span<std::uint8_t> out) override;
};

RandomSource& systemRandom();
