/* SPDX-License-Identifier: MIT */
// latency.h - end-to-end latencies, recorded from many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

struct Latency {
    std::vector<std::atomic<uint32_t>> counts;  // samples per microsecond, below the cap
    std::atomic<uint64_t> over{0};              // samples at or above the cap
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> max{0};

    Latency();
};

void latency_add(Latency* l, uint64_t micros);
// Smallest value that at least `fraction` of the samples do not exceed; the
// maximum when that lies beyond the cap, 0 without samples. Concurrent adds
// make it approximate, never wrong by more than the samples in flight.
uint64_t latency_quantile(const Latency& l, double fraction);
