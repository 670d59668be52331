/* SPDX-License-Identifier: MIT */
// aes_dispatch.h - which of the cipher's implementations runs, and the
// selection the tests and the benchmark force (aes_dispatch.cpp).
//
// Internal to the library (never installed).
#pragma once

#include "aes_kernels.h"

namespace aes_kernels {

constexpr std::size_t kMaxImplementations = 5;

// The implementations this CPU runs, table code first and the fastest
// last; `out` has room for kMaxImplementations. Returns how many.
std::size_t available(const Kernels* out[kMaxImplementations]);

// What every AES object runs on: the fastest available (never the table
// code), chosen at the first construction. Tests may pick another; the
// choice is process-wide and takes effect with the next call of any object.
const Kernels& active();
void select(const Kernels& kernels);

// Selects `kernels` while it lives, then puts the previous choice back.
class Selection {
public:
    explicit Selection(const Kernels& kernels) : saved_(active()) { select(kernels); }
    ~Selection() { select(saved_); }
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

private:
    const Kernels& saved_;
};

}  // namespace aes_kernels
