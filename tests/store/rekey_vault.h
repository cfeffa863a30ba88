#pragma once

// The two keys and key records of the vault that store_rekey_child moves from one key to the
// other, as the child and the test that kills it both know them.
#include "crypto/vault_key.h"
#include "store/key_record.h"

#include <QStringLiteral>

#include <array>
#include <cstdint>

namespace RekeyVault {

inline VaultKey keyFromSeed(std::uint8_t seed)
{
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(seed + i * 13);
    return VaultKey(bytes);
}

inline VaultKey keyA()
{
    return keyFromSeed(0xa1);
}

inline VaultKey keyB()
{
    return keyFromSeed(0xb2);
}

inline const KeyRecord kRecordA{QStringLiteral("c2FsLWRlLWxhLWNsYXZlLUE="), QStringLiteral("aGFzaC1kZS1sYS1jbGF2ZS1B"),
                                1, QStringLiteral("dG9rZW4tYmFqby1B")};
inline const KeyRecord kRecordB{QStringLiteral("c2FsLWRlLWxhLWNsYXZlLUI="), QStringLiteral("aGFzaC1kZS1sYS1jbGF2ZS1C"),
                                2, QStringLiteral("dG9rZW4tYmFqby1C")};

} // namespace RekeyVault
