// SPDX-License-Identifier: MIT
// aes_vaes.cpp - the cipher on the 256-bit vector AES instructions: two
// blocks per instruction. A 256-bit register holds two 128-bit blocks, or
// the same half of two wide blocks, so every blend and byte shuffle of the
// wide rounds stays inside a 128-bit lane and the rebuild constants are the
// 128-bit ones in both lanes. Key setup and CBC encryption, which go one
// block at a time, are the SSE ones.
//
// As in aes_ni.cpp, the code here has internal linkage and runs only when
// the CPU reports the features.
#include <cpuid.h>
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "aes_kernels.h"

#define KERNEL __attribute__((target("aes,avx2,vaes")))

namespace {

#include "aes_lanes.inc"

struct Lane256 {};

template <>
struct Ops<Lane256> {
    using V = __m256i;
    static constexpr std::size_t kBlocks = 2;
    KERNEL_INLINE static __m128i half(const BYTE* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    KERNEL_INLINE static __m256i load(const BYTE* p, std::size_t stride) {
        if (stride == 16) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(half(p)), half(p + stride), 1);
    }
    KERNEL_INLINE static void store(BYTE* p, std::size_t stride, __m256i v) {
        if (stride == 16) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
            return;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + stride), _mm256_extracti128_si256(v, 1));
    }
    KERNEL_INLINE static __m256i loadAfterZero(const BYTE* p, std::size_t) {
        return _mm256_inserti128_si256(_mm256_setzero_si256(), half(p), 1);
    }
    KERNEL_INLINE static __m256i broadcast(const void* p) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p)));
    }
    KERNEL_INLINE static __m256i bitXor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
    KERNEL_INLINE static __m256i enc(__m256i a, __m256i k) { return _mm256_aesenc_epi128(a, k); }
    KERNEL_INLINE static __m256i encLast(__m256i a, __m256i k) { return _mm256_aesenclast_epi128(a, k); }
    KERNEL_INLINE static __m256i dec(__m256i a, __m256i k) { return _mm256_aesdec_epi128(a, k); }
    KERNEL_INLINE static __m256i decLast(__m256i a, __m256i k) { return _mm256_aesdeclast_epi128(a, k); }
    KERNEL_INLINE static __m256i blend(__m256i a, __m256i b, __m256i fromB) {
        return _mm256_blendv_epi8(a, b, fromB);
    }
    KERNEL_INLINE static __m256i shuffle(__m256i a, __m256i s) { return _mm256_shuffle_epi8(a, s); }
};

// Filled from the SSE record on first use, since key setup and CBC
// encryption come from there.
aes_kernels::Kernels make(const aes_kernels::Kernels& sse) {
    aes_kernels::Kernels k = sse;
    k.name = "vaes";
    k.encryptEcb = run<Lane256, false, false>;
    k.decryptEcb = run<Lane256, true, false>;
    k.decryptCbc = run<Lane256, true, true>;
    return k;
}

// Leaf 7 ECX bit 9; not every compiler's __builtin_cpu_supports knows it.
bool cpuHasVaes() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c & (1u << 9)) != 0;
}

}  // namespace

const aes_kernels::Kernels* aes_kernels::vaesKernels() {
    static const Kernels* const usable = []() -> const Kernels* {
        const Kernels* sse = aesniKernels();
        __builtin_cpu_init();
        // The AVX2 check includes the operating system's saving of the
        // 256-bit registers.
        if (sse == nullptr || !__builtin_cpu_supports("avx2") || !cpuHasVaes()) return nullptr;
        static const Kernels kernels = make(*sse);
        return &kernels;
    }();
    return usable;
}
