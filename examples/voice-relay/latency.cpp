// SPDX-License-Identifier: MIT
// latency.cpp - a histogram of microseconds with an exact maximum.
#include "latency.h"

namespace {
// Samples below one second are counted per exact microsecond and longer ones only in total, so a
// quantile is the microsecond at which a walk up the counters has passed enough samples.
constexpr uint64_t CAP_MICROS = 1000000;
}

Latency::Latency() : counts(CAP_MICROS) {}

void latency_add(Latency* l, uint64_t micros) {
    if (micros < CAP_MICROS) {
        l->counts[micros].fetch_add(1, std::memory_order_relaxed);
    } else {
        l->over.fetch_add(1, std::memory_order_relaxed);
    }
    l->total.fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = l->max.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once another thread has stored a larger
    // maximum.
    while (micros > seen && !l->max.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
    }
}

uint64_t latency_quantile(const Latency& l, double fraction) {
    uint64_t total = l.total.load(std::memory_order_relaxed);
    if (total == 0) return 0;
    // Rounds up to a rank: 0.5 of 5 samples makes 3.499999, so the third smallest is wanted.
    uint64_t wanted = static_cast<uint64_t>(fraction * static_cast<double>(total) + 0.999999);
    if (wanted == 0) wanted = 1;
    uint64_t seen = 0;
    for (uint64_t us = 0; us < CAP_MICROS; ++us) {
        seen += l.counts[us].load(std::memory_order_relaxed);
        if (seen >= wanted) return us;
    }
    return l.max.load(std::memory_order_relaxed);
}
