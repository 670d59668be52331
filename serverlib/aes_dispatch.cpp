// SPDX-License-Identifier: MIT
// aes_dispatch.cpp - which implementation of the cipher each CPU gets.
//
// The CPU's features are read once, at the first AES construction, and the
// fastest implementation it runs serves every object from then on:
//   - vaes: 256-bit vector AES instructions, two blocks per instruction
//     (AES, AVX2 and VAES);
//   - aesni: the SSE AES instructions, one block per register (AES and
//     SSE4.1);
//   - vperm: without AES instructions but with SSSE3, byte shuffles that do
//     SubBytes' field arithmetic as 16-entry look-ups inside a register;
//   - bitsliced: elsewhere, bit planes in general-purpose and SSE2
//     registers, which every x86-64 has.
// Each keeps the timing promise of serverlib.h (section 7) and all give the
// same bytes; the two without AES instructions are slower (BENCHMARKS.md). The round tables are never
// chosen: they are the reference the tests and the benchmark select by hand.
#include "aes_dispatch.h"

#include <atomic>
#include <initializer_list>

namespace {

// The implementation every object runs on; null until first asked for.
std::atomic<const aes_kernels::Kernels*> activeKernels{nullptr};

}  // namespace

namespace aes_kernels {

std::size_t available(const Kernels* out[kMaxImplementations]) {
    std::size_t n = 0;
    for (const Kernels* k :
         {tableKernels(), bitslicedKernels(), vpermKernels(), aesniKernels(), vaesKernels()})
        if (k != nullptr) out[n++] = k;
    return n;
}

const Kernels& active() {
    const Kernels* k = activeKernels.load(std::memory_order_acquire);
    if (k == nullptr) {
        const Kernels* all[kMaxImplementations];
        const Kernels* best = all[available(all) - 1];
        // A selection made meanwhile wins.
        k = activeKernels.compare_exchange_strong(k, best, std::memory_order_acq_rel) ? best : k;
    }
    return *k;
}

void select(const Kernels& kernels) { activeKernels.store(&kernels, std::memory_order_release); }

}  // namespace aes_kernels
