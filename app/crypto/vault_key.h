#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

// The 32-byte vault key. Copies share one buffer, so the key's bytes exist once in memory; they
// are wiped when the last holder lets go. Never logged, never turned into text.
class VaultKey
{
public:
    static constexpr std::size_t kSize = 32;

    VaultKey() = default;  // empty: no key
    explicit VaultKey(std::span<const std::uint8_t, kSize> bytes);

    bool isValid() const { return static_cast<bool>(m_bytes); }
    std::span<const std::uint8_t, kSize> bytes() const;
    const unsigned char* data() const { return bytes().data(); }

    // Drops this holder's reference (the bytes are wiped if it was the last one).
    void reset() { m_bytes.reset(); }

private:
    struct Buffer
    {
        std::array<std::uint8_t, kSize> bytes{};
        ~Buffer();
    };
    std::shared_ptr<const Buffer> m_bytes;
};

// Overwrites a byte buffer in a way the compiler cannot optimise away.
void secureWipe(void* data, std::size_t size);
void secureWipe(QByteArray& bytes);
