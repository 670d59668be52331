/* SPDX-License-Identifier: MIT */
// aes_kernels.h - the cipher's implementations behind the AES class.
//
// Internal to the library (never installed). Every implementation works on
// the same key schedule: Nb-word round keys in FIPS-197 byte order, the
// decryption schedule being the equivalent inverse one (InvMixColumns on
// round keys 1 .. Nr-1, round keys in reverse order). A schedule set by one
// implementation is therefore valid for every other, and switching between
// them never changes an output byte. Which one runs is aes_dispatch's
// choice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serverlib.h"

namespace aes_kernels {

// ShiftRows moves row r of a block of nb columns by this many columns:
// (1, 2, 3) up to six columns, (1, 3, 4) for eight.
constexpr int rowShift(int nb, int r) { return nb == 8 && r >= 2 ? r + 1 : r; }

// Rounds for a block of nb and a key of nk 32-bit words.
constexpr int rounds(int nb, int nk) { return (nb > nk ? nb : nk) + 6; }

// Runs of whole blocks of 4 * nb bytes; CBC starts from a zero vector.
// In place allowed except for CBC decryption.
using Run = void (*)(const UINT32* w, int nb, int nr, const BYTE* in, BYTE* out, UINT32 blocks);

// An implementation's own form of a schedule, for a caller that keeps one
// across calls (a cipher handle): room for the bitsliced code's round keys
// in bit planes, the one implementation that has such a form.
struct PreparedKeys {
    alignas(16) std::uint64_t k[15][8][2];
    int nb, nr;
};

struct Kernels {
    const char* name;   // short, alphanumeric: "table", "bitsliced", "vperm", "aesni", "vaes"
    bool constantTime;  // no memory index or branch depends on key or data
    // The encryption schedule of (nr + 1) * nb words from nk key words.
    void (*expandKey)(UINT32* w, const BYTE* key, int nk, int nb, int nr);
    // Turns an encryption schedule into the equivalent inverse one.
    void (*invertSchedule)(UINT32* w, int nb, int nr);
    Run encryptEcb, decryptEcb, encryptCbc, decryptCbc;
    // Null where the schedule itself is the fastest form. Otherwise
    // prepareKeys converts a schedule once, and runPrepared runs ECB on the
    // result with the bytes encryptEcb / decryptEcb give on the schedule.
    void (*prepareKeys)(PreparedKeys& keys, const UINT32* w, int nb, int nr);
    void (*runPrepared)(const PreparedKeys& keys, bool decrypt, const BYTE* in, BYTE* out, UINT32 blocks);
};

// Each returns its implementation, or null where this CPU cannot run it.
// The round tables index memory by key and data bytes: no CPU is given
// them; they stay as the reference the other implementations are tested
// and measured against. The bitsliced code runs on every x86-64, the
// byte-shuffle (vector-permute) code wherever SSSE3 is.
const Kernels* tableKernels();
const Kernels* bitslicedKernels();
const Kernels* vpermKernels();
const Kernels* aesniKernels();
const Kernels* vaesKernels();

// Builds the round tables unless they are; throws the constant text
// "Tables failed to initialize" when they cannot be built, and the next
// call tries again. The first AES construction calls it.
void buildTables();

}  // namespace aes_kernels
