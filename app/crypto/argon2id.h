#pragma once

#include <cstddef>
#include <cstdint>

// Argon2id, version 0x13 (RFC 9106), the vault's key derivation. The memory is filled by our own
// vectorised compression function where the processor allows it (the system's libargon2 is a
// portable scalar build) and by libargon2 elsewhere; either gives the same bytes.

enum class Argon2Fill {
    Auto,    // the fastest of the others this processor and build can run
    Avx2,    // 256-bit registers
    Ssse3,   // 128-bit registers, byte shuffles for the rotations
    Sse2,    // 128-bit registers, shifts for the rotations (every x86-64 processor)
    Library, // libargon2
};

struct Argon2Params
{
    std::uint32_t passes = 0;
    std::uint32_t memoryKiB = 0;
    std::uint32_t lanes = 0; // also the number of threads, up to the processor's
};

// Returns 0 on success or the negative libargon2 error code (ARGON2_SALT_TOO_SHORT, ...) that
// argon2id_ctx gives for the same input; argon2_error_message names it. Nothing is computed for
// bad input. secret and ad (associated data) may be null when their length is 0. A fill this
// processor or build cannot run gives ARGON2_INCORRECT_TYPE.
int argon2idHash(const Argon2Params& params, const void* password, std::size_t passwordBytes, const void* salt,
                 std::size_t saltBytes, const void* secret, std::size_t secretBytes, const void* ad,
                 std::size_t adBytes, void* out, std::size_t outBytes, Argon2Fill fill = Argon2Fill::Auto);

// Whether this processor and this build can run the fill (Auto and Library always can).
bool argon2FillAvailable(Argon2Fill fill);
// "avx2", "ssse3", "sse2", "libargon2"; for Auto, the name of what Auto picks.
const char* argon2FillName(Argon2Fill fill);
// What Auto picks here.
Argon2Fill argon2AutoFill();
