/* SPDX-License-Identifier: MIT */
// bytes.h - byte strings for tests: a short name and seeded random fill.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "serverlib.h"

using Bytes = std::vector<BYTE>;

inline Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<BYTE>(gen());
    return out;
}
