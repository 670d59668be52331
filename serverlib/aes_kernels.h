/* SPDX-License-Identifier: MIT */
// aes_kernels.h - the cipher's implementations behind the AES class.
//
// Internal to the library (never installed). Every implementation works on
// the same key schedule: Nb-word round keys in FIPS-197 byte order, the
// decryption schedule being the equivalent inverse one (InvMixColumns on
// round keys 1 .. Nr-1, round keys in reverse order). A schedule set by one
// implementation is therefore valid for every other, and switching between
// them never changes an output byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serverlib.h"

namespace aes_kernels {

// ShiftRows moves row r of a block of nb columns by this many columns:
// (1, 2, 3) up to six columns, (1, 3, 4) for eight.
constexpr int rowShift(int nb, int r) { return nb == 8 && r >= 2 ? r + 1 : r; }

// Runs of whole blocks of 4 * nb bytes; CBC starts from a zero vector.
// In place allowed except for CBC decryption.
using Run = void (*)(const UINT32* w, int nb, int nr, const BYTE* in, BYTE* out, UINT32 blocks);

struct Kernels {
    const char* name;   // short, alphanumeric: "table", "bitsliced", "vperm", "aesni", "vaes"
    bool constantTime;  // no memory index or branch depends on key or data
    // The encryption schedule of (nr + 1) * nb words from nk key words.
    void (*expandKey)(UINT32* w, const BYTE* key, int nk, int nb, int nr);
    // Turns an encryption schedule into the equivalent inverse one.
    void (*invertSchedule)(UINT32* w, int nb, int nr);
    Run encryptEcb, decryptEcb, encryptCbc, decryptCbc;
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

constexpr std::size_t kMaxImplementations = 5;

// The bitsliced code's round keys in its bit-plane layout. Run entry points
// convert them on every call; a caller that keeps a schedule across calls
// (a cipher handle) converts once with prepareBitPlanes and runs ECB on
// them with bitPlaneEcb, which gives the same bytes as the bitsliced
// encryptEcb / decryptEcb on the schedule.
struct BitPlaneKeys {
    alignas(16) std::uint64_t k[15][8][2];
    int nb, nr;
};
void prepareBitPlanes(BitPlaneKeys& keys, const UINT32* w, int nb, int nr);
void bitPlaneEcb(const BitPlaneKeys& keys, bool decrypt, const BYTE* in, BYTE* out, UINT32 blocks);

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
