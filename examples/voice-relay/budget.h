/* SPDX-License-Identifier: MIT */
// budget.h - a token bucket: so much per second, with a limited burst.
#pragma once

#include <cstdint>

struct Budget {
    double perSecond;
    double burst;
    double tokens;
    uint64_t lastMicros;
};

// Microseconds of a clock that never goes back.
uint64_t budget_clock();

Budget budget_make(double perSecond, double burst, uint64_t nowMicros);
void budget_spend(Budget* b, double amount);
// Microseconds until the balance is positive again; 0 when it is now. A
// time earlier than the latest one asked about counts as that one.
uint64_t budget_wait(Budget* b, uint64_t nowMicros);
