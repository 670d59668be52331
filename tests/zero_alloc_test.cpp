// Once a processor's pool has seen the traffic, framing, draining, freeing
// and encrypting it again must not reach the allocator at all.
//
// The counting replacements below live in this test binary and so also
// catch the library's calls. operator new and delete are replaced in every
// build. The C allocator is replaced only in the plain build: under the
// sanitizers it belongs to their runtime, and the library's own buffers
// come from operator new anyway.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "../bench/voice_stream.h"
#include "crypt.h"
#include "package.h"
#include "packageprocessor.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void noteAllocation() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t n) {
    noteAllocation();
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocateNoThrow(std::size_t n) noexcept {
    noteAllocation();
    return std::malloc(n != 0 ? n : 1);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZER_OWNS_MALLOC 1
#endif
#endif

#ifndef SANITIZER_OWNS_MALLOC
// glibc's own entry points, which its malloc family forwards to.
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t alignment, std::size_t n);
void __libc_free(void* p);

void* malloc(std::size_t n) noexcept {
    noteAllocation();
    return __libc_malloc(n);
}

void* calloc(std::size_t count, std::size_t n) noexcept {
    noteAllocation();
    return __libc_calloc(count, n);
}

void* realloc(void* p, std::size_t n) noexcept {
    noteAllocation();
    return __libc_realloc(p, n);
}

void* memalign(std::size_t alignment, std::size_t n) noexcept {
    noteAllocation();
    return __libc_memalign(alignment, n);
}

void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept { return memalign(alignment, n); }

int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void free(void* p) noexcept { __libc_free(p); }
}
#endif

namespace {

constexpr size_t kFrames = 100000;
constexpr size_t kChunk = 1400;

const BYTE kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                       0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// One connection's traffic: every frame is cut, taken, its payload sent
// through a pair of cipher handles and the package itself encrypted and
// decrypted again, then the package is given back. Buffers are sized once.
class Traffic {
public:
    Traffic()
        : stream_(voiceStream(kFrames, 11)),
          pp_(pproc_create()),
          enc_(crypt_aes_create(128, 128)),
          dec_(crypt_aes_create(128, 128)),
          payload_(4096),
          sealed_(4096 + 16),
          frame_(4096 + 32) {
        crypt_aes_setEncryptKey(enc_, kKey);
        crypt_aes_setDecryptKey(dec_, kKey);
    }

    ~Traffic() {
        pproc_delete(pp_);
        crypt_aes_destroy(enc_);
        crypt_aes_destroy(dec_);
    }

    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    // Runs the whole stream once; returns the frames that came through
    // every step intact.
    size_t run() {
        size_t intact = 0;
        forEachChunk(stream_, kChunk, [&](const BYTE* chunk, size_t n) {
            pproc_incoming(pp_, chunk, static_cast<UINT32>(n));
            for (PTR64 p; (p = pproc_nextPackage(pp_)) != 0;) {
                intact += roundTrip(p) ? 1 : 0;
                pproc_freePackage(pp_, p);
            }
        });
        return intact;
    }

private:
    bool roundTrip(PTR64 p) {
        UINT32 n = 0;
        package_getData(p, payload_.data(), &n);
        INT32 sealed = crypt_aes_encrypt(enc_, payload_.data(), sealed_.data(), n);
        INT32 opened = crypt_aes_decrypt(dec_, sealed_.data(), sealed_.data(), static_cast<UINT32>(sealed));
        bool ok = opened == static_cast<INT32>(n) && memcmp(sealed_.data(), payload_.data(), n) == 0;

        package_encrypt(p, enc_);
        UINT32 length = 0;
        package_getFrame(p, frame_.data(), &length);
        package_setFrame(p, frame_.data(), length);
        package_decrypt(p, dec_);
        UINT32 back = 0;
        package_getData(p, sealed_.data(), &back);
        return ok && back == n && memcmp(sealed_.data(), payload_.data(), n) == 0;
    }

    std::vector<BYTE> stream_;
    PTR64 pp_;
    PTR64 enc_;
    PTR64 dec_;
    std::vector<BYTE> payload_;
    std::vector<BYTE> sealed_;
    std::vector<BYTE> frame_;
};

// Counts the allocator calls of `work`, which must not itself call gtest.
template <class Work>
long allocationsDuring(Work work) {
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations;
}

// Guards the test below against a counter that sees nothing: allocations
// made inside the library must be counted.
TEST(ZeroAlloc, CounterSeesTheLibrarysAllocations) {
    PTR64 pp = 0;
    EXPECT_GT(allocationsDuring([&] { pp = pproc_create(); }), 0);
    pproc_delete(pp);
#ifndef SANITIZER_OWNS_MALLOC
    void* (*volatile cMalloc)(std::size_t) = std::malloc;
    void* p = nullptr;
    EXPECT_EQ(allocationsDuring([&] { p = cMalloc(32); }), 1);
    std::free(p);
#endif
}

TEST(ZeroAlloc, SteadyTrafficAllocatesNothing) {
    Traffic traffic;
    ASSERT_EQ(traffic.run(), kFrames);  // warm-up: fills the pool
    size_t intact = 0;
    EXPECT_EQ(allocationsDuring([&] { intact = traffic.run(); }), 0);
    EXPECT_EQ(intact, kFrames);
}

}  // namespace
