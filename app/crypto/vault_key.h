#pragma once

#include "crypto/secure_memory.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

// The 32-byte vault key. Copies share one buffer, so the key's bytes exist once in memory: on a page
// of its own that is kept out of swap and out of crash dumps where the system allows, wiped when
// the last holder lets go. Never logged, never turned into text.
class VaultKey
{
public:
    static constexpr std::size_t kSize = 32;

    VaultKey() = default; // empty: no key
    explicit VaultKey(std::span<const std::uint8_t, kSize> bytes);

    bool isValid() const { return static_cast<bool>(m_bytes); }
    std::span<const std::uint8_t, kSize> bytes() const;
    const unsigned char* data() const { return bytes().data(); }

    // Drops this holder's reference (the bytes are wiped if it was the last one).
    void reset() { m_bytes.reset(); }

private:
    struct Buffer
    {
        Buffer();
        ~Buffer();
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        std::uint8_t* bytes;
    };
    std::shared_ptr<const Buffer> m_bytes;
};
