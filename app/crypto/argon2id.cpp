#include "crypto/argon2id.h"

#include "crypto/argon2id_block.h"
#include "crypto/blake2b.h"
#include "crypto/large_memory.h"
#include "crypto/secure_memory.h"

#include <argon2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t kMaxLength = 0xFFFFFFFF; // every length is hashed as 32 bits
constexpr std::size_t kMinOutBytes = 4;
constexpr std::size_t kMinSaltBytes = 8;
constexpr std::uint32_t kMaxLanes = 0xFFFFFF;

// The first errors libargon2 finds, in the order it looks: on a bad input the caller sees the same
// code whichever implementation runs.
int validate(const Argon2Params& params, const void* password, std::size_t passwordBytes, const void* salt,
             std::size_t saltBytes, const void* secret, std::size_t secretBytes, const void* ad, std::size_t adBytes,
             const void* out, std::size_t outBytes)
{
    if (passwordBytes > kMaxLength)
        return ARGON2_PWD_TOO_LONG;
    if (saltBytes > kMaxLength)
        return ARGON2_SALT_TOO_LONG;
    if (secretBytes > kMaxLength)
        return ARGON2_SECRET_TOO_LONG;
    if (adBytes > kMaxLength)
        return ARGON2_AD_TOO_LONG;
    if (outBytes > kMaxLength)
        return ARGON2_OUTPUT_TOO_LONG;
    if (!out)
        return ARGON2_OUTPUT_PTR_NULL;
    if (outBytes < kMinOutBytes)
        return ARGON2_OUTPUT_TOO_SHORT;
    if (!password && passwordBytes != 0)
        return ARGON2_PWD_PTR_MISMATCH;
    if (!salt && saltBytes != 0)
        return ARGON2_SALT_PTR_MISMATCH;
    if (saltBytes < kMinSaltBytes)
        return ARGON2_SALT_TOO_SHORT;
    if (!secret && secretBytes != 0)
        return ARGON2_SECRET_PTR_MISMATCH;
    if (!ad && adBytes != 0)
        return ARGON2_AD_PTR_MISMATCH;
    // Eight blocks per lane at least. The product is taken in 32 bits as libargon2 takes it; a lane
    // count large enough to wrap it is refused a few lines down all the same.
    if (params.memoryKiB < 8 || params.memoryKiB < 8 * params.lanes)
        return ARGON2_MEMORY_TOO_LITTLE;
    if (params.passes < 1)
        return ARGON2_TIME_TOO_SMALL;
    if (params.lanes < 1)
        return ARGON2_LANES_TOO_FEW;
    if (params.lanes > kMaxLanes)
        return ARGON2_LANES_TOO_MANY;
    return ARGON2_OK;
}

int hashWithLibrary(const Argon2Params& params, const void* password, std::size_t passwordBytes, const void* salt,
                    std::size_t saltBytes, const void* secret, std::size_t secretBytes, const void* ad,
                    std::size_t adBytes, void* out, std::size_t outBytes)
{
    // libargon2 takes non-const pointers but only reads the inputs (the flags ask it not to wipe them).
    argon2_context context{};
    context.out = static_cast<std::uint8_t*>(out);
    context.outlen = std::uint32_t(outBytes);
    context.pwd = static_cast<std::uint8_t*>(const_cast<void*>(password));
    context.pwdlen = std::uint32_t(passwordBytes);
    context.salt = static_cast<std::uint8_t*>(const_cast<void*>(salt));
    context.saltlen = std::uint32_t(saltBytes);
    context.secret = static_cast<std::uint8_t*>(const_cast<void*>(secret));
    context.secretlen = std::uint32_t(secretBytes);
    context.ad = static_cast<std::uint8_t*>(const_cast<void*>(ad));
    context.adlen = std::uint32_t(adBytes);
    context.t_cost = params.passes;
    context.m_cost = params.memoryKiB;
    context.lanes = params.lanes;
    context.threads = params.lanes;
    context.version = ARGON2_VERSION_13;
    context.flags = ARGON2_DEFAULT_FLAGS;
    return argon2id_ctx(&context);
}

} // namespace

#if VZ_ARGON2_X86_FILLS

namespace {

using argon2id_detail::Block;
using argon2id_detail::CompressFunction;
using argon2id_detail::kBlockWords;

constexpr std::uint32_t kVersion = 0x13;
constexpr std::uint32_t kTypeId = 2; // Argon2id
constexpr std::uint32_t kSlices = 4; // synchronisation points per pass
constexpr std::uint32_t kAddressesPerBlock = kBlockWords;
constexpr std::size_t kPrehashBytes = 64;
// One thread per lane, as libargon2 runs them, but no more than the processor runs at once, nor
// hundreds for an odd parameter set: lanes beyond that share the threads.
constexpr std::uint32_t kMaxThreads = 64;
// A thread with several lanes fills their segments side by side, a block of each in turn, so that
// the block one of them reads next comes from memory while the others are computed. Beyond a few
// there is nothing left to hide.
constexpr std::uint32_t kMaxInterleavedLanes = 4;
// Nor threads that would spend longer meeting after each slice than working in it: every thread
// gets this many blocks of a slice at least (about 50 us of work). The vault's 64 MiB in four lanes
// still runs on up to four threads; the result does not depend on the count.
constexpr std::uint32_t kMinBlocksPerThreadSlice = 256;

CompressFunction compressFunction(Argon2Fill fill)
{
    switch (fill) {
    case Argon2Fill::Avx2:
        return &argon2id_detail::compressAvx2;
    case Argon2Fill::Ssse3:
        return &argon2id_detail::compressSsse3;
    case Argon2Fill::Sse2:
        return &argon2id_detail::compressSse2;
    case Argon2Fill::Auto:
    case Argon2Fill::Library:
        break;
    }
    return nullptr;
}

void storeLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

void hashLe32(Blake2b& hash, std::uint32_t v)
{
    std::uint8_t bytes[4];
    storeLe32(bytes, v);
    hash.update(bytes, sizeof bytes);
}

void hashLengthAndBytes(Blake2b& hash, const void* data, std::size_t size)
{
    hashLe32(hash, std::uint32_t(size));
    if (size)
        hash.update(data, size);
}

// The shape of the memory: p lanes of q blocks, each lane cut into four segments of SL blocks.
struct Memory
{
    Block* blocks = nullptr;
    std::uint32_t passes = 0;
    std::uint32_t lanes = 0;
    std::uint32_t laneBlocks = 0;    // q
    std::uint32_t segmentBlocks = 0; // SL
    std::uint32_t totalBlocks = 0;   // m'
    CompressFunction compress = nullptr;

    Block* at(std::uint32_t lane, std::uint32_t index) const { return blocks + std::size_t(lane) * laneBlocks + index; }
};

// What one thread works with besides the memory, wiped when the thread is done.
struct Workspace
{
    Block scratch;      // G's intermediate state, password-derived
    Block addressInput; // Z || counter || zeros, for the data-independent addresses
    Block addressStep;  // G(0, addressInput)
    Block addresses;    // G(0, G(0, addressInput)): 128 pseudo-random values
    Block zero;
};

void nextAddresses(const Memory& memory, Workspace& work)
{
    ++work.addressInput.words[6];
    memory.compress(&work.zero, &work.addressInput, &work.addressStep, true, &work.scratch, nullptr);
    memory.compress(&work.zero, &work.addressStep, &work.addresses, true, &work.scratch, nullptr);
}

// One segment being filled: which it is, and where its next block's reference comes from.
struct Segment : argon2id_detail::Lookahead
{
    const Memory* memory = nullptr;
    Workspace* work = nullptr;
    std::uint32_t pass = 0;
    std::uint32_t lane = 0;
    std::uint32_t slice = 0;
    // Argon2id: data-independent addresses for the first half of the first pass, data-dependent
    // ones (the first word of the previous block) after that.
    bool independent = false;
    std::uint32_t first = 0; // the first block made here
    std::uint32_t next = 0;  // index within the segment of the block about to be made

    // The block that B[lane][slice * SL + i] is computed from (RFC 9106, section 3.4).
    const Block* reference(std::uint32_t i, std::uint64_t pseudoRandom) const
    {
        const std::uint32_t j1 = std::uint32_t(pseudoRandom);
        // In the first slice of the first pass only this lane's own blocks exist.
        const std::uint32_t refLane =
            (pass == 0 && slice == 0) ? lane : std::uint32_t((pseudoRandom >> 32) % memory->lanes);
        const bool sameLane = refLane == lane;

        // The blocks that may be referenced: in the first pass, those before this segment; later,
        // the three segments other than this one. Of this lane, also the blocks already made in
        // this segment except the previous one; of other lanes, not the last block of that area
        // when this is the segment's first block.
        std::uint32_t areaSize = pass == 0 ? slice * memory->segmentBlocks : memory->laneBlocks - memory->segmentBlocks;
        if (sameLane)
            areaSize += i - 1;
        else if (i == 0)
            areaSize -= 1;

        // J1 maps onto the area non-uniformly, favouring recent blocks.
        const std::uint64_t x = (std::uint64_t(j1) * j1) >> 32;
        const std::uint64_t y = (std::uint64_t(areaSize) * x) >> 32;
        const std::uint32_t relative = areaSize - 1 - std::uint32_t(y);
        const std::uint32_t start = (pass == 0 || slice == kSlices - 1) ? 0 : (slice + 1) * memory->segmentBlocks;
        return memory->at(refLane, (start + relative) % memory->laneBlocks);
    }
};

void prefetchBlock(const Block* block)
{
    for (std::size_t offset = 0; offset < sizeof(Block); offset += 64)
        __builtin_prefetch(reinterpret_cast<const char*>(block) + offset);
}

// Once the block being made has its first word, start fetching the one the next step reads.
void lookAhead(argon2id_detail::Lookahead* self, std::uint64_t firstWord)
{
    const auto* segment = static_cast<const Segment*>(self);
    const std::uint32_t following = segment->next + 1;
    if (following >= segment->memory->segmentBlocks)
        return;
    std::uint64_t pseudoRandom = firstWord;
    if (segment->independent) {
        if (following % kAddressesPerBlock == 0)
            return; // its address is not made yet
        pseudoRandom = segment->work->addresses.words[following % kAddressesPerBlock];
    }
    prefetchBlock(segment->reference(following, pseudoRandom));
}

void startSegment(Segment& segment, const Memory& memory, std::uint32_t pass, std::uint32_t lane, std::uint32_t slice,
                  Workspace& work)
{
    segment.run = &lookAhead;
    segment.memory = &memory;
    segment.work = &work;
    segment.pass = pass;
    segment.lane = lane;
    segment.slice = slice;
    segment.independent = pass == 0 && slice < kSlices / 2;
    // The first two blocks of every lane come from H0, not from G.
    segment.first = (pass == 0 && slice == 0) ? 2 : 0;
    segment.next = segment.first;
    if (segment.independent) {
        std::memset(&work.addressInput, 0, sizeof(Block));
        work.addressInput.words[0] = pass;
        work.addressInput.words[1] = lane;
        work.addressInput.words[2] = slice;
        work.addressInput.words[3] = memory.totalBlocks;
        work.addressInput.words[4] = memory.passes;
        work.addressInput.words[5] = kTypeId;
    }
}

bool segmentDone(const Segment& segment)
{
    return segment.next >= segment.memory->segmentBlocks;
}

// Makes the segment's next block.
void fillNextBlock(Segment& segment)
{
    const Memory& memory = *segment.memory;
    Workspace& work = *segment.work;
    const std::uint32_t i = segment.next;
    const std::uint32_t index = segment.slice * memory.segmentBlocks + i;
    const Block* prev = memory.at(segment.lane, index == 0 ? memory.laneBlocks - 1 : index - 1);
    std::uint64_t pseudoRandom;
    if (segment.independent) {
        if (i == segment.first || i % kAddressesPerBlock == 0)
            nextAddresses(memory, work);
        pseudoRandom = work.addresses.words[i % kAddressesPerBlock];
    } else {
        pseudoRandom = prev->words[0];
    }
    const Block* ref = segment.reference(i, pseudoRandom);
    // Already on its way when the lookahead of the previous block could tell which it is.
    if (i == segment.first || (segment.independent && i % kAddressesPerBlock == 0))
        prefetchBlock(ref);
    memory.compress(prev, ref, memory.at(segment.lane, index), segment.pass == 0, &work.scratch, &segment);
    ++segment.next;
}

// The segments of a few lanes in one slice, filled a block of each in turn.
void fillSegments(const Memory& memory, std::uint32_t pass, std::uint32_t firstLane, std::uint32_t laneCount,
                  std::uint32_t slice, Workspace* workspaces)
{
    std::array<Segment, kMaxInterleavedLanes> segments;
    for (std::uint32_t k = 0; k < laneCount; ++k)
        startSegment(segments[k], memory, pass, firstLane + k, slice, workspaces[k]);
    // All of a slice's segments have the same length and start at the same block.
    while (!segmentDone(segments[0])) {
        for (std::uint32_t k = 0; k < laneCount; ++k)
            fillNextBlock(segments[k]);
    }
}

// A meeting point for the threads after each slice. The number of threads is known only once they
// have all been started, so they first wait for the start.
class SliceBarrier
{
public:
    void start(unsigned participants)
    {
        const std::lock_guard lock(m_mutex);
        m_participants = participants;
        m_started = true;
        m_changed.notify_all();
    }
    void waitForStart()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_started; });
    }
    // The last to arrive runs lastArrival before the others go on.
    template <typename F> void arriveAndWait(F lastArrival)
    {
        std::unique_lock lock(m_mutex);
        const std::uint64_t generation = m_generation;
        if (++m_waiting == m_participants) {
            m_waiting = 0;
            lastArrival();
            ++m_generation;
            m_changed.notify_all();
            return;
        }
        m_changed.wait(lock, [&] { return m_generation != generation; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
    unsigned m_participants = 0;
    unsigned m_waiting = 0;
    std::uint64_t m_generation = 0;
};

// Overwrites the stack below its caller, where the compression function left spilled registers
// (pieces of blocks derived from the password). Far more than the few KiB the fill goes deep.
[[gnu::noinline]] void wipeStackBelow()
{
    unsigned char area[16384];
    secureWipe(area, sizeof area);
}

// The lanes' segments of one slice are independent; the threads take them a few at a time and meet
// after every slice, since the next one may reference any of them.
void fillMemory(const Memory& memory)
{
    const std::uint32_t sliceBlocks = memory.totalBlocks / kSlices;
    // Unknown (0): one thread per lane.
    const std::uint32_t processors =
        std::thread::hardware_concurrency() > 0 ? std::thread::hardware_concurrency() : memory.lanes;
    const std::uint32_t threadCount = std::max<std::uint32_t>(
        1, std::min({memory.lanes, processors, kMaxThreads, sliceBlocks / kMinBlocksPerThreadSlice}));
    const std::uint32_t group = std::min((memory.lanes + threadCount - 1) / threadCount, kMaxInterleavedLanes);

    SliceBarrier barrier;
    std::atomic<std::uint32_t> nextLane{0};
    const auto work = [&] {
        barrier.waitForStart();
        // On the heap, which honours the blocks' alignment where a sanitizer's stack may not.
        const auto workspaces = std::make_unique<Workspace[]>(group);
        for (std::uint32_t pass = 0; pass < memory.passes; ++pass) {
            for (std::uint32_t slice = 0; slice < kSlices; ++slice) {
                for (std::uint32_t lane = nextLane.fetch_add(group); lane < memory.lanes;
                     lane = nextLane.fetch_add(group))
                    fillSegments(memory, pass, lane, std::min(group, memory.lanes - lane), slice, workspaces.get());
                barrier.arriveAndWait([&] { nextLane.store(0); });
            }
        }
        secureWipe(workspaces.get(), sizeof(Workspace) * group);
        wipeStackBelow();
    };

    std::vector<std::thread> threads;
    const std::uint32_t wanted = threadCount - 1; // this thread is one of them
    threads.reserve(wanted);
    try {
        while (threads.size() < wanted)
            threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than lanes only makes it slower.
    }
    barrier.start(unsigned(threads.size()) + 1);
    work();
    for (std::thread& thread : threads)
        thread.join();
}

int hashWithFill(const Argon2Params& params, const void* password, std::size_t passwordBytes, const void* salt,
                 std::size_t saltBytes, const void* secret, std::size_t secretBytes, const void* ad,
                 std::size_t adBytes, void* out, std::size_t outBytes, CompressFunction compress)
{
    Memory memory;
    memory.passes = params.passes;
    memory.lanes = params.lanes;
    memory.segmentBlocks = params.memoryKiB / (kSlices * params.lanes);
    memory.laneBlocks = memory.segmentBlocks * kSlices;
    memory.totalBlocks = memory.laneBlocks * params.lanes;
    memory.compress = compress;

    // m' blocks, allocated once; wiped and given back however this ends.
    const std::size_t bytes = std::size_t(memory.totalBlocks) * sizeof(Block);
    if (bytes / sizeof(Block) != memory.totalBlocks)
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    const auto release = [bytes](Block* blocks) { freeLargeMemory(blocks, bytes); };
    const std::unique_ptr<Block, decltype(release)> blocks(static_cast<Block*>(allocateLargeMemory(bytes)), release);
    if (!blocks)
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    static_assert(alignof(Block) <= 64, "allocateLargeMemory aligns to a cache line");
    memory.blocks = blocks.get();

    // H0 over every parameter and input (RFC 9106, section 3.2). The memory size hashed is the one
    // asked for, not the rounded m'.
    std::uint8_t seed[kPrehashBytes + 8];
    {
        Blake2b hash(kPrehashBytes);
        hashLe32(hash, params.lanes);
        hashLe32(hash, std::uint32_t(outBytes));
        hashLe32(hash, params.memoryKiB);
        hashLe32(hash, params.passes);
        hashLe32(hash, kVersion);
        hashLe32(hash, kTypeId);
        hashLengthAndBytes(hash, password, passwordBytes);
        hashLengthAndBytes(hash, salt, saltBytes);
        hashLengthAndBytes(hash, secret, secretBytes);
        hashLengthAndBytes(hash, ad, adBytes);
        hash.final(seed);
    }
    // B[i][0] = H'(H0 || LE32(0) || LE32(i)), B[i][1] = H'(H0 || LE32(1) || LE32(i)). The words of a
    // block are little-endian, as this processor stores them.
    for (std::uint32_t lane = 0; lane < memory.lanes; ++lane) {
        for (std::uint32_t index = 0; index < 2; ++index) {
            storeLe32(seed + kPrehashBytes, index);
            storeLe32(seed + kPrehashBytes + 4, lane);
            blake2bLong(seed, sizeof seed, memory.at(lane, index), sizeof(Block));
        }
    }
    secureWipe(seed, sizeof seed);

    fillMemory(memory);

    // The tag: H' of the XOR of every lane's last block.
    std::uint64_t last[kBlockWords];
    std::memcpy(last, memory.at(0, memory.laneBlocks - 1), sizeof last);
    for (std::uint32_t lane = 1; lane < memory.lanes; ++lane) {
        const Block* block = memory.at(lane, memory.laneBlocks - 1);
        for (unsigned w = 0; w < kBlockWords; ++w)
            last[w] ^= block->words[w];
    }
    blake2bLong(last, sizeof last, out, outBytes);
    secureWipe(last, sizeof last);
    return ARGON2_OK;
}

} // namespace

bool argon2FillAvailable(Argon2Fill fill)
{
    switch (fill) {
    case Argon2Fill::Avx2:
        return __builtin_cpu_supports("avx2");
    case Argon2Fill::Ssse3:
        return __builtin_cpu_supports("ssse3");
    case Argon2Fill::Sse2:
        return __builtin_cpu_supports("sse2");
    case Argon2Fill::Auto:
    case Argon2Fill::Library:
        return true;
    }
    return false;
}

#else // no fill of our own for this processor or compiler

bool argon2FillAvailable(Argon2Fill fill)
{
    return fill == Argon2Fill::Auto || fill == Argon2Fill::Library;
}

#endif

Argon2Fill argon2AutoFill()
{
    static const Argon2Fill chosen = [] {
        for (const Argon2Fill fill : {Argon2Fill::Avx2, Argon2Fill::Ssse3, Argon2Fill::Sse2}) {
            if (argon2FillAvailable(fill))
                return fill;
        }
        return Argon2Fill::Library;
    }();
    return chosen;
}

const char* argon2FillName(Argon2Fill fill)
{
    switch (fill) {
    case Argon2Fill::Auto:
        return argon2FillName(argon2AutoFill());
    case Argon2Fill::Avx2:
        return "avx2";
    case Argon2Fill::Ssse3:
        return "ssse3";
    case Argon2Fill::Sse2:
        return "sse2";
    case Argon2Fill::Library:
        return "libargon2";
    }
    return "?";
}

int argon2idHash(const Argon2Params& params, const void* password, std::size_t passwordBytes, const void* salt,
                 std::size_t saltBytes, const void* secret, std::size_t secretBytes, const void* ad,
                 std::size_t adBytes, void* out, std::size_t outBytes, Argon2Fill fill)
{
    const int invalid =
        validate(params, password, passwordBytes, salt, saltBytes, secret, secretBytes, ad, adBytes, out, outBytes);
    if (invalid != ARGON2_OK)
        return invalid;
    if (fill == Argon2Fill::Auto)
        fill = argon2AutoFill();
    if (!argon2FillAvailable(fill))
        return ARGON2_INCORRECT_TYPE;
#if VZ_ARGON2_X86_FILLS
    if (fill != Argon2Fill::Library)
        return hashWithFill(params, password, passwordBytes, salt, saltBytes, secret, secretBytes, ad, adBytes, out,
                            outBytes, compressFunction(fill));
#endif
    return hashWithLibrary(params, password, passwordBytes, salt, saltBytes, secret, secretBytes, ad, adBytes, out,
                           outBytes);
}
