// SPDX-License-Identifier: MIT
// aes_ni.cpp - the cipher on the SSE AES instructions, one block per
// register. No look-up table and no branch depends on the key or the data:
// SubWord in the key expansion is the last-round instruction on a zero key,
// the decryption schedule comes from the inverse-mix-columns instruction.
//
// Every function that uses the instructions carries the target attribute
// and has internal linkage, so the rest of the library stays plain x86-64;
// the record below is handed out only when the CPU reports the features.
#include <immintrin.h>

#include <cstring>

#include "aes_kernels.h"
#include "aes_schedule.h"

#define KERNEL __attribute__((target("aes,sse4.1")))

namespace {

#include "aes_lanes.inc"

KERNEL UINT32 subWord(UINT32 w) {
    // Four equal columns: ShiftRows leaves them as they are.
    __m128i x = _mm_aesenclast_si128(_mm_set1_epi32(static_cast<int>(w)), _mm_setzero_si128());
    return static_cast<UINT32>(_mm_cvtsi128_si32(x));
}

KERNEL void expandKey(UINT32* w, const BYTE* key, int nk, int nb, int nr) {
    aes_schedule::expand(w, key, nk, nb, nr, subWord);
}

// InvMixColumns on the columns of round keys 1 .. nr-1, four at a time
// (two for the last ones of a six-column schedule), then the round keys in
// reverse order.
KERNEL void invertSchedule(UINT32* w, int nb, int nr) {
    int c = nb;
    for (; c + 4 <= nr * nb; c += 4) {
        __m128i* p = reinterpret_cast<__m128i*>(w + c);
        _mm_storeu_si128(p, _mm_aesimc_si128(_mm_loadu_si128(p)));
    }
    if (c < nr * nb) {
        __m128i* p = reinterpret_cast<__m128i*>(w + c);
        _mm_storel_epi64(p, _mm_aesimc_si128(_mm_loadl_epi64(p)));
    }
    aes_schedule::reverseRoundKeys(w, nb, nr);
}

// CBC encryption chains every block on the one before: one block at a time.
template <int NB, int NR>
KERNEL void encryptCbcOf(const UINT32* w, const BYTE* in, BYTE* out, UINT32 blocks) {
    using O = Ops<Lane128>;
    constexpr std::size_t bs = 4 * NB, half = bs - 16;
    Keys<Lane128> k;
    loadKeys(k, w, NB, NR, false);
    __m128i a[1] = {_mm_setzero_si128()}, b[1] = {_mm_setzero_si128()};
    for (UINT32 i = 0; i < blocks; ++i, in += bs, out += bs) {
        a[0] = O::bitXor(a[0], O::load(in, bs));
        if constexpr (NB == 4) {
            cipher4<Lane128, false, NR>(a, k);
        } else {
            b[0] = O::bitXor(b[0], O::load(in + half, bs));
            cipherWide<Lane128, false, NR>(a, b, k);
            O::store(out + half, bs, b[0]);
        }
        O::store(out, bs, a[0]);
    }
}

struct EncryptCbcAt {
    const UINT32* w;
    const BYTE* in;
    BYTE* out;
    UINT32 blocks;
    template <int NB, int NR>
    KERNEL_INLINE void at() const {
        encryptCbcOf<NB, NR>(w, in, out, blocks);
    }
};

KERNEL void encryptCbc(const UINT32* w, int nb, int nr, const BYTE* in, BYTE* out, UINT32 blocks) {
    byLengths(nb, nr, EncryptCbcAt{w, in, out, blocks});
}

const aes_kernels::Kernels kKernels = {
    "aesni",
    true,
    expandKey,
    invertSchedule,
    run<Lane128, false, false>,
    run<Lane128, true, false>,
    encryptCbc,
    run<Lane128, true, true>,
    nullptr,
    nullptr,
};

}  // namespace

const aes_kernels::Kernels* aes_kernels::aesniKernels() {
    static const bool usable =
        (__builtin_cpu_init(), __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1"));
    return usable ? &kKernels : nullptr;
}
