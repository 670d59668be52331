// SPDX-License-Identifier: MIT
// aes_tables.cpp - the reference implementation: Rijndael on 32-bit columns
// with round tables.
//
// The state is Nb little-endian words, one per column, row 0 in the low
// byte. A full round maps column c to
//     T0[s_c row 0] ^ T1[s_(c+C1) row 1] ^ T2[s_(c+C2) row 2] ^ T3[s_(c+C3) row 3] ^ k_c
// where each Tr entry already holds SubBytes and the MixColumns column for
// that row, so ShiftRows is only a choice of source column. The last round
// has no MixColumns and uses T4..T7, which place the S-box value in row r.
// Decryption runs the equivalent inverse cipher: the same shape with the
// inverse tables, negated row offsets and InvMixColumns folded into the
// inner round keys, so both directions share one round structure.
//
// The tables are built by the first AES construction of the process and
// only read afterwards. This is the reference that tests and benchmarks set
// the other implementations against; no CPU runs it in production, since
// its look-ups leak key bits through the cache. Its key setup is the
// portable one (aes_schedule.cpp), which uses no table.
#include <atomic>
#include <cassert>
#include <cstring>
#include <utility>

#include "aes_kernels.h"
#include "aes_schedule.h"
#include "internal.h"

namespace {

BYTE gf2_8_inv[256];
BYTE byte_sub[256];
BYTE inv_byte_sub[256];

// One record so that every look-up of a round addresses off one base.
struct RoundTables {
    UINT32 T0[256], T1[256], T2[256], T3[256];
    UINT32 T4[256], T5[256], T6[256], T7[256];
    UINT32 I0[256], I1[256], I2[256], I3[256];
    UINT32 I4[256], I5[256], I6[256], I7[256];
};
alignas(64) RoundTables tables;

// Set once the tables are complete; the release store publishes them to
// every thread that sees it true, and the lock only serialises first builds.
std::atomic<bool> tablesInitialized{false};
Mutex tablesBuild = {PTHREAD_MUTEX_INITIALIZER};

// Multiplication by x modulo x^8 + x^4 + x^3 + x + 1, without a branch:
// it also runs on round-key bytes.
BYTE xtime(BYTE a) { return static_cast<BYTE>((a << 1) ^ (-(a >> 7) & 0x1B)); }

// Shift-and-add product in GF(2^8).
BYTE GF2_8_mult(BYTE a, BYTE b) {
    BYTE product = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) product ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return product;
}

// Parity of the set bits.
int BitSum(BYTE x) {
    x ^= x >> 4;
    x ^= x >> 2;
    x ^= x >> 1;
    return x & 1;
}

UINT32 rotl(UINT32 x, int n) { return (x << n) | (x >> (32 - n)); }

UINT32 pack(BYTE r0, BYTE r1, BYTE r2, BYTE r3) {
    return UINT32(r0) | UINT32(r1) << 8 | UINT32(r2) << 16 | UINT32(r3) << 24;
}

// Inverses by trial: the first j with j * x = 1. Fails if some x has none.
bool buildInverses() {
    // Diagnostics quote these expressions verbatim; keep their spacing.
    // clang-format off
    assert(GF2_8_mult(0x57,0x13) == 0xFE);
    assert(GF2_8_mult(0x01,0x01) == 0x01);
    assert(GF2_8_mult(0xFF,0x55) == 0xF8);
    // clang-format on
    gf2_8_inv[0] = 0;
    for (int x = 1; x < 256; ++x) {
        int j = 1;
        while (j < 256 && GF2_8_mult(static_cast<BYTE>(j), static_cast<BYTE>(x)) != 1) ++j;
        if (j == 256) return false;
        gf2_8_inv[x] = static_cast<BYTE>(j);
    }
    return true;
}

// S-box: the affine map over GF(2) applied to the inverse, plus 0x63.
void buildSBox() {
    static const BYTE masks[8] = {0xF1, 0xE3, 0xC7, 0x8F, 0x1F, 0x3E, 0x7C, 0xF8};
    for (int x = 0; x < 256; ++x) {
        BYTE v = gf2_8_inv[x];
        int s = 0;
        for (int i = 0; i < 8; ++i) s |= BitSum(static_cast<BYTE>(v & masks[i])) << i;
        byte_sub[x] = static_cast<BYTE>(s ^ 0x63);
    }
}

// Inverse S-box by search; fails if the S-box is not a permutation.
bool buildInverseSBox() {
    for (int v = 0; v < 256; ++v) {
        int x = 0;
        while (x < 256 && byte_sub[x] != v) ++x;
        if (x == 256) return false;
        inv_byte_sub[v] = static_cast<BYTE>(x);
    }
    return true;
}

// The round tables T0..T7 and I0..I7 from the S-box and its inverse.
void buildRoundTables() {
    RoundTables& t = tables;
    for (int x = 0; x < 256; ++x) {
        BYTE s = byte_sub[x];
        BYTE s2 = xtime(s);
        BYTE s3 = static_cast<BYTE>(s2 ^ s);
        t.T0[x] = pack(s2, s, s, s3);
        t.T1[x] = rotl(t.T0[x], 8);
        t.T2[x] = rotl(t.T0[x], 16);
        t.T3[x] = rotl(t.T0[x], 24);
        t.T4[x] = s;
        t.T5[x] = UINT32(s) << 8;
        t.T6[x] = UINT32(s) << 16;
        t.T7[x] = UINT32(s) << 24;

        BYTE v = inv_byte_sub[x];
        t.I0[x] = pack(GF2_8_mult(0x0E, v), GF2_8_mult(0x09, v), GF2_8_mult(0x0D, v), GF2_8_mult(0x0B, v));
        t.I1[x] = rotl(t.I0[x], 8);
        t.I2[x] = rotl(t.I0[x], 16);
        t.I3[x] = rotl(t.I0[x], 24);
        t.I4[x] = v;
        t.I5[x] = UINT32(v) << 8;
        t.I6[x] = UINT32(v) << 16;
        t.I7[x] = UINT32(v) << 24;
    }
}

bool buildAll() {
    if (!buildInverses()) return false;
    buildSBox();
    if (!buildInverseSBox()) return false;
    buildRoundTables();
    return true;
}

[[gnu::always_inline]] inline UINT32 load32(const BYTE* p) {
    UINT32 w;
    std::memcpy(&w, p, 4);  // little-endian host
    return w;
}

[[gnu::always_inline]] inline void store32(BYTE* p, UINT32 w) { std::memcpy(p, &w, 4); }

// One output column from the four tables of a round kind: (a, b, c, d) are
// the source columns of rows 0..3. The tables are template arguments, so
// every look-up is a fixed offset from one base.
template <UINT32 (RoundTables::*R0)[256], UINT32 (RoundTables::*R1)[256], UINT32 (RoundTables::*R2)[256],
          UINT32 (RoundTables::*R3)[256]>
struct Columns {
    [[gnu::always_inline]] static UINT32 col(UINT32 a, UINT32 b, UINT32 c, UINT32 d, UINT32 k) {
        return (tables.*R0)[a & 0xFF] ^ (tables.*R1)[(b >> 8) & 0xFF] ^ (tables.*R2)[(c >> 16) & 0xFF] ^
               (tables.*R3)[d >> 24] ^ k;
    }
};
using EncFull = Columns<&RoundTables::T0, &RoundTables::T1, &RoundTables::T2, &RoundTables::T3>;
using EncLast = Columns<&RoundTables::T4, &RoundTables::T5, &RoundTables::T6, &RoundTables::T7>;
using DecFull = Columns<&RoundTables::I0, &RoundTables::I1, &RoundTables::I2, &RoundTables::I3>;
using DecLast = Columns<&RoundTables::I4, &RoundTables::I5, &RoundTables::I6, &RoundTables::I7>;

// One round over all NB columns. Row r of new column c comes from column
// c + Cr, or c - Cr in the inverse cipher (mod NB). The column list is a
// pack expansion, so every column is written out.
template <int NB, bool Inverse, class Col, std::size_t... c>
[[gnu::always_inline]] inline void roundColumns(UINT32 (&s)[NB], const UINT32* k, std::index_sequence<c...>) {
    using aes_kernels::rowShift;
    constexpr int c1 = Inverse ? NB - rowShift(NB, 1) : rowShift(NB, 1);
    constexpr int c2 = Inverse ? NB - rowShift(NB, 2) : rowShift(NB, 2);
    constexpr int c3 = Inverse ? NB - rowShift(NB, 3) : rowShift(NB, 3);
    const UINT32 t[NB] = {Col::col(s[c], s[(c + c1) % NB], s[(c + c2) % NB], s[(c + c3) % NB], k[c])...};
    ((s[c] = t[c]), ...);
}

template <bool Inverse, class Full, class Last>
struct Direction {
    template <int NB>
    [[gnu::always_inline]] static void full(UINT32 (&s)[NB], const UINT32* k) {
        roundColumns<NB, Inverse, Full>(s, k, std::make_index_sequence<NB>());
    }
    template <int NB>
    [[gnu::always_inline]] static void last(UINT32 (&s)[NB], const UINT32* k) {
        roundColumns<NB, Inverse, Last>(s, k, std::make_index_sequence<NB>());
    }
};
using Encryption = Direction<false, EncFull, EncLast>;
using Decryption = Direction<true, DecFull, DecLast>;

// Reads the whole block (and adds round key 0) before anything is written,
// which is what makes in-place use safe.
template <int NB, std::size_t... c>
[[gnu::always_inline]] inline void loadState(UINT32 (&s)[NB], const BYTE* in, const UINT32* k,
                                             std::index_sequence<c...>) {
    ((s[c] = load32(in + 4 * c) ^ k[c]), ...);
}

template <int NB, std::size_t... c>
[[gnu::always_inline]] inline void storeState(BYTE* out, const UINT32 (&s)[NB], std::index_sequence<c...>) {
    (store32(out + 4 * c, s[c]), ...);
}

// Rounds over LANES independent blocks at once. A single block's rounds are
// one chain of dependent look-ups that leaves most of the core idle; a run
// of blocks gives a second chain to fill the gaps.
template <class Dir, int NB, std::size_t... lane>
[[gnu::always_inline]] inline void fullLanes(UINT32 (&s)[sizeof...(lane)][NB], const UINT32* k,
                                             std::index_sequence<lane...>) {
    (Dir::full(s[lane], k), ...);
}

template <class Dir, int NB, std::size_t... lane>
[[gnu::always_inline]] inline void lastLanes(UINT32 (&s)[sizeof...(lane)][NB], const UINT32* k,
                                             std::index_sequence<lane...>) {
    (Dir::last(s[lane], k), ...);
}

// 128-bit blocks: 10, 12 or 14 rounds. The two or four rounds a longer key
// adds come first, so the common tail of nine rounds is fixed. Each round
// count is its own straight-line instance. Every lane is read before any is
// written, so runs in place stay safe.
template <class Dir, int NR, std::size_t LANES = 1>
void block4(const UINT32* rk, const BYTE* in, BYTE* out) {
    constexpr auto lanes = std::make_index_sequence<LANES>();
    UINT32 s[LANES][4];
    for (std::size_t l = 0; l < LANES; ++l) loadState(s[l], in + 16 * l, rk, std::make_index_sequence<4>());
    rk += 4;
    if constexpr (NR == 14) {
        fullLanes<Dir>(s, rk, lanes);
        fullLanes<Dir>(s, rk + 4, lanes);
        rk += 8;
    }
    if constexpr (NR >= 12) {
        fullLanes<Dir>(s, rk, lanes);
        fullLanes<Dir>(s, rk + 4, lanes);
        rk += 8;
    }
    fullLanes<Dir>(s, rk, lanes);
    fullLanes<Dir>(s, rk + 4, lanes);
    fullLanes<Dir>(s, rk + 8, lanes);
    fullLanes<Dir>(s, rk + 12, lanes);
    fullLanes<Dir>(s, rk + 16, lanes);
    fullLanes<Dir>(s, rk + 20, lanes);
    fullLanes<Dir>(s, rk + 24, lanes);
    fullLanes<Dir>(s, rk + 28, lanes);
    fullLanes<Dir>(s, rk + 32, lanes);
    lastLanes<Dir>(s, rk + 36, lanes);
    for (std::size_t l = 0; l < LANES; ++l) storeState(out + 16 * l, s[l], std::make_index_sequence<4>());
}

// 192-bit block: 12 or 14 rounds, the extra two first.
template <class Dir, int NR>
void block6(const UINT32* rk, const BYTE* in, BYTE* out) {
    UINT32 s[6];
    loadState(s, in, rk, std::make_index_sequence<6>());
    rk += 6;
    if constexpr (NR == 14) {
        Dir::full(s, rk);
        Dir::full(s, rk + 6);
        rk += 12;
    }
    Dir::full(s, rk);
    Dir::full(s, rk + 6);
    Dir::full(s, rk + 12);
    Dir::full(s, rk + 18);
    Dir::full(s, rk + 24);
    Dir::full(s, rk + 30);
    Dir::full(s, rk + 36);
    Dir::full(s, rk + 42);
    Dir::full(s, rk + 48);
    Dir::full(s, rk + 54);
    Dir::full(s, rk + 60);
    Dir::last(s, rk + 66);
    storeState(out, s, std::make_index_sequence<6>());
}

// 256-bit block: always 14 rounds.
template <class Dir>
void block8(const UINT32* rk, const BYTE* in, BYTE* out) {
    UINT32 s[8];
    loadState(s, in, rk, std::make_index_sequence<8>());
    rk += 8;
    Dir::full(s, rk);
    Dir::full(s, rk + 8);
    Dir::full(s, rk + 16);
    Dir::full(s, rk + 24);
    Dir::full(s, rk + 32);
    Dir::full(s, rk + 40);
    Dir::full(s, rk + 48);
    Dir::full(s, rk + 56);
    Dir::full(s, rk + 64);
    Dir::full(s, rk + 72);
    Dir::full(s, rk + 80);
    Dir::full(s, rk + 88);
    Dir::full(s, rk + 96);
    Dir::last(s, rk + 104);
    storeState(out, s, std::make_index_sequence<8>());
}

using BlockFn = void (*)(const UINT32* rk, const BYTE* in, BYTE* out);

// The block function for Nb columns and Nr rounds; null while unconfigured.
template <class Dir>
BlockFn blockFor(int Nb, int Nr) {
    switch (Nb) {
        case 4:
            return Nr == 10 ? block4<Dir, 10> : Nr == 12 ? block4<Dir, 12> : block4<Dir, 14>;
        case 6:
            return Nr == 12 ? block6<Dir, 12> : block6<Dir, 14>;
        case 8:
            return block8<Dir>;
        default:
            return nullptr;
    }
}

// Two 128-bit blocks per call for the given round count.
template <class Dir>
BlockFn pairFor(int Nr) {
    return Nr == 10 ? block4<Dir, 10, 2> : Nr == 12 ? block4<Dir, 12, 2> : block4<Dir, 14, 2>;
}

// ECB runs of 128-bit blocks go two at a time; an odd last block and the
// wider blocks go one by one.
template <class Dir>
void tableEcb(const UINT32* rk, int Nb, int Nr, const BYTE* in, BYTE* out, UINT32 numBlocks) {
    BlockFn one = blockFor<Dir>(Nb, Nr);
    const std::size_t bs = 4 * static_cast<std::size_t>(Nb);
    UINT32 k = 0;
    if (Nb == 4) {
        BlockFn two = pairFor<Dir>(Nr);
        for (; k + 2 <= numBlocks; k += 2) two(rk, in + k * bs, out + k * bs);
    }
    for (; k < numBlocks; ++k) one(rk, in + k * bs, out + k * bs);
}

void xorBlock(BYTE* dst, const BYTE* src, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) dst[i] ^= src[i];
}

void tableEncryptCbc(const UINT32* rk, int Nb, int Nr, const BYTE* in, BYTE* out, UINT32 numBlocks) {
    BlockFn f = blockFor<Encryption>(Nb, Nr);
    const std::size_t bs = 4 * static_cast<std::size_t>(Nb);
    BYTE chain[32] = {};
    for (UINT32 k = 0; k < numBlocks; ++k) {
        xorBlock(chain, in + k * bs, bs);
        f(rk, chain, out + k * bs);
        std::memcpy(chain, out + k * bs, bs);
    }
}

void tableDecryptCbc(const UINT32* rk, int Nb, int Nr, const BYTE* in, BYTE* out, UINT32 numBlocks) {
    BlockFn f = blockFor<Decryption>(Nb, Nr);
    const std::size_t bs = 4 * static_cast<std::size_t>(Nb);
    // Block 0 chains with the zero vector, so it needs no XOR.
    f(rk, in, out);
    for (UINT32 k = 1; k < numBlocks; ++k) {
        f(rk, in + k * bs, out + k * bs);
        xorBlock(out + k * bs, in + (k - 1) * bs, bs);
    }
}

const aes_kernels::Kernels kTableKernels = {
    "table",
    false,
    aes_schedule::expandKey,
    aes_schedule::invertSchedule,
    tableEcb<Encryption>,
    tableEcb<Decryption>,
    tableEncryptCbc,
    tableDecryptCbc,
    nullptr,
    nullptr,
};

}  // namespace

void aes_kernels::buildTables() {
    if (tablesInitialized.load(std::memory_order_acquire)) return;
    MutexLock hold(&tablesBuild);
    if (tablesInitialized.load(std::memory_order_relaxed)) return;
    if (!buildAll()) throw "Tables failed to initialize";
    tablesInitialized.store(true, std::memory_order_release);
}

const aes_kernels::Kernels* aes_kernels::tableKernels() {
    buildTables();
    return &kTableKernels;
}
