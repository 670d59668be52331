// SPDX-License-Identifier: MIT
// Once a processor's pool has seen the traffic, framing, draining, freeing
// and encrypting it again must not reach the allocator at all.
//
// The counting replacements live in this test binary and so also catch the
// library's calls; under the sanitizers they see operator new only, which
// is where the library's own buffers come from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "../bench/voice_stream.h"
#include "crypt.h"
#include "package.h"
#include "packageprocessor.h"
#include "support/allocator_hooks.h"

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

using alloc_hooks::allocationsDuring;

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
