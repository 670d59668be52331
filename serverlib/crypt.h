/* SPDX-License-Identifier: MIT */
// crypt.h - cipher handles with padding, always in ECB mode; their contract
// (direction, padding, refusals, timing) is serverlib.h's section 7.
#pragma once

#include "serverlib.h"  // declares the crypt_aes_ operations
