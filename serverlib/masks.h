/* SPDX-License-Identifier: MIT */
// masks.h - branch-free masks for code whose data is secret.
//
// Internal to the library (never installed). A comparison made into a mask
// of all ones or all zeros lets a result be selected with AND and OR, so
// neither a branch nor an address depends on what was compared.
#pragma once

#include "serverlib.h"

// All ones when a < b, else 0, for a and b below 2^31. The empty asm hides
// the value's origin, so the compiler cannot turn the mask into a branch.
inline UINT32 maskBelow(UINT32 a, UINT32 b) {
    UINT32 mask = 0u - ((a - b) >> 31);
    asm("" : "+r"(mask));
    return mask;
}
