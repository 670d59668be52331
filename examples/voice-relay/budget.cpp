// SPDX-License-Identifier: MIT
// budget.cpp - token buckets; a balance may go below zero and is then repaid.
#include "budget.h"

#include <algorithm>
#include <chrono>

uint64_t budget_clock() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The bucket starts full, so a whole burst can be spent at once.
Budget budget_make(double perSecond, double burst, uint64_t nowMicros) {
    return Budget{perSecond, burst, burst, nowMicros};
}

void budget_spend(Budget* b, double amount) { b->tokens -= amount; }

uint64_t budget_wait(Budget* b, uint64_t nowMicros) {
    // Threads that read the clock before taking a budget's lock may come in
    // out of order; an earlier time than the last earns nothing.
    if (nowMicros > b->lastMicros) {
        double earned = static_cast<double>(nowMicros - b->lastMicros) * b->perSecond / 1e6;
        b->tokens = std::min(b->burst, b->tokens + earned);
        b->lastMicros = nowMicros;
    }
    if (b->tokens > 0) return 0;
    return static_cast<uint64_t>((1 - b->tokens) * 1e6 / b->perSecond) + 1;
}
