// SPDX-License-Identifier: MIT
// AES.cpp - Rijndael on 32-bit columns with round tables.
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
// The table code is the reference that tests and benchmarks set the other
// implementations against; no CPU runs it in production, since its look-ups
// leak key bits through the cache. The object's operations run on whichever
// implementation aes_kernels chose for this CPU.
#include "AES.h"

#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>
#include <utility>

#include "aes_kernels.h"
#include "aes_sbox.h"
#include "aes_schedule.h"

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
std::mutex tablesBuild;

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

UINT32 _rotl(UINT32 x, int n) { return (x << n) | (x >> (32 - n)); }
UINT32 _rotr(UINT32 x, int n) { return (x >> n) | (x << (32 - n)); }

UINT32 pack(BYTE r0, BYTE r1, BYTE r2, BYTE r3) {
    return UINT32(r0) | UINT32(r1) << 8 | UINT32(r2) << 16 | UINT32(r3) << 24;
}

// Doubling of the four bytes of a word at once, without a branch.
UINT32 xtimeWord(UINT32 w) { return ((w & 0x7F7F7F7Fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1B); }

// InvMixColumns of one column, on the whole word. Rotating right by 8 bits
// puts row r + 1 in row r. MixColumns gives row r 2 a_r + 3 a_(r+1) +
// a_(r+2) + a_(r+3) = a_r + 2 t_r + u_r, where t_r = a_r + a_(r+1) and u_r
// is the sum of all four; InvMixColumns is MixColumns after a_r += 4 (a_r +
// a_(r+2)). No step branches on or indexes by a round-key byte.
UINT32 InvMixColumn(UINT32 w) {
    const UINT32 a = w ^ xtimeWord(xtimeWord(w ^ _rotr(w, 16)));
    const UINT32 t = a ^ _rotr(a, 8);
    return a ^ xtimeWord(t) ^ t ^ _rotr(t, 16);
}

// Inverses by trial: the first j with j * x = 1. Fails if some x has none.
bool CheckInverses() {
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
void CheckByteSub() {
    static const BYTE masks[8] = {0xF1, 0xE3, 0xC7, 0x8F, 0x1F, 0x3E, 0x7C, 0xF8};
    for (int x = 0; x < 256; ++x) {
        BYTE v = gf2_8_inv[x];
        int s = 0;
        for (int i = 0; i < 8; ++i) s |= BitSum(static_cast<BYTE>(v & masks[i])) << i;
        byte_sub[x] = static_cast<BYTE>(s ^ 0x63);
    }
}

// Inverse S-box by search; fails if the S-box is not a permutation.
bool CheckInvByteSub() {
    for (int v = 0; v < 256; ++v) {
        int x = 0;
        while (x < 256 && byte_sub[x] != v) ++x;
        if (x == 256) return false;
        inv_byte_sub[v] = static_cast<BYTE>(x);
    }
    return true;
}

void CheckLargeTables() {
    RoundTables& t = tables;
    for (int x = 0; x < 256; ++x) {
        BYTE s = byte_sub[x];
        BYTE s2 = xtime(s);
        BYTE s3 = static_cast<BYTE>(s2 ^ s);
        t.T0[x] = pack(s2, s, s, s3);
        t.T1[x] = _rotl(t.T0[x], 8);
        t.T2[x] = _rotl(t.T0[x], 16);
        t.T3[x] = _rotl(t.T0[x], 24);
        t.T4[x] = s;
        t.T5[x] = UINT32(s) << 8;
        t.T6[x] = UINT32(s) << 16;
        t.T7[x] = UINT32(s) << 24;

        BYTE v = inv_byte_sub[x];
        t.I0[x] = pack(GF2_8_mult(0x0E, v), GF2_8_mult(0x09, v), GF2_8_mult(0x0D, v), GF2_8_mult(0x0B, v));
        t.I1[x] = _rotl(t.I0[x], 8);
        t.I2[x] = _rotl(t.I0[x], 16);
        t.I3[x] = _rotl(t.I0[x], 24);
        t.I4[x] = v;
        t.I5[x] = UINT32(v) << 8;
        t.I6[x] = UINT32(v) << 16;
        t.I7[x] = UINT32(v) << 24;
    }
}

bool CreateAESTables() {
    if (!CheckInverses()) return false;
    CheckByteSub();
    if (!CheckInvByteSub()) return false;
    CheckLargeTables();
    return true;
}

void buildTables() {
    std::lock_guard<std::mutex> lock(tablesBuild);
    if (tablesInitialized.load(std::memory_order_relaxed)) return;
    if (!CreateAESTables()) throw "Tables failed to initialize";
    tablesInitialized.store(true, std::memory_order_release);
}

// Nr by block and key width: max(Nb, Nk) + 6.
const int parameters[9] = {10, 12, 14, 12, 12, 14, 14, 14, 14};

bool supportedLength(int bits) { return bits == 128 || bits == 192 || bits == 256; }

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

// ShiftRows offsets of rows 2 and 3 (row 1 always moves by one): (2, 3)
// up to six columns, (3, 4) for eight.
constexpr int shift2(int nb) { return nb == 8 ? 3 : 2; }
constexpr int shift3(int nb) { return nb == 8 ? 4 : 3; }

// One round over all NB columns. Row r of new column c comes from column
// c + Cr, or c - Cr in the inverse cipher (mod NB). The column list is a
// pack expansion, so every column is written out.
template <int NB, bool Inverse, class Col, std::size_t... c>
[[gnu::always_inline]] inline void roundColumns(UINT32 (&s)[NB], const UINT32* k, std::index_sequence<c...>) {
    constexpr int c1 = Inverse ? NB - 1 : 1;
    constexpr int c2 = Inverse ? NB - shift2(NB) : shift2(NB);
    constexpr int c3 = Inverse ? NB - shift3(NB) : shift3(NB);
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

// FIPS-197 key expansion with Nb-word round keys. SubWord is the S-box
// circuit, not byte_sub: no address depends on a key byte.
void tableExpandKey(UINT32* W, const BYTE* key, int Nk, int Nb, int Nr) {
    aes_schedule::expand(W, key, Nk, Nb, Nr, aes_sbox::subWord);
}

// Equivalent inverse cipher: InvMixColumns on the inner round keys, then
// the round keys in reverse order.
typedef UINT32 Words __attribute__((vector_size(16)));
typedef BYTE Octets __attribute__((vector_size(16)));
typedef signed char SignedOctets __attribute__((vector_size(16)));

// InvMixColumn on four words at once, in an SSE2 register.
Words InvMixColumns4(Words w) {
    // Doubling of every byte: a byte add for the shift, a signed compare
    // for the top bit that selects 0x1B.
    auto xtime = [](Words v) {
        const Octets b = reinterpret_cast<Octets>(v);
        const Octets top = reinterpret_cast<Octets>(reinterpret_cast<SignedOctets>(b) < 0);
        return reinterpret_cast<Words>((b + b) ^ (top & 0x1B));
    };
    auto rotr = [](Words v, int n) { return (v >> n) | (v << (32 - n)); };
    const Words a = w ^ xtime(xtime(w ^ rotr(w, 16)));
    const Words t = a ^ rotr(a, 8);
    return a ^ xtime(t) ^ t ^ rotr(t, 16);
}

void tableInvertSchedule(UINT32* W, int Nb, int Nr) {
    int i = Nb;
    for (; i + 4 <= Nr * Nb; i += 4) {
        Words w;
        std::memcpy(&w, W + i, sizeof w);
        w = InvMixColumns4(w);
        std::memcpy(W + i, &w, sizeof w);
    }
    for (; i < Nr * Nb; ++i) W[i] = InvMixColumn(W[i]);
    for (int r = 0; r < Nr / 2; ++r)
        for (int c = 0; c < Nb; ++c) std::swap(W[r * Nb + c], W[(Nr - r) * Nb + c]);
}

const aes_kernels::Kernels kTableKernels = {
    "table",
    false,
    tableExpandKey,
    tableInvertSchedule,
    tableEcb<Encryption>,
    tableEcb<Decryption>,
    tableEncryptCbc,
    tableDecryptCbc,
};

// The fastest implementation this CPU runs; null until first asked for.
std::atomic<const aes_kernels::Kernels*> activeKernels{nullptr};

}  // namespace

namespace aes_kernels {

const Kernels* tableKernels() { return &kTableKernels; }

std::size_t available(const Kernels* out[kMaxImplementations]) {
    std::size_t n = 0;
    for (const Kernels* k :
         {tableKernels(), bitslicedKernels(), vpermKernels(), aesniKernels(), vaesKernels()})
        if (k != nullptr) out[n++] = k;
    return n;
}

const Kernels& active() {
    const Kernels* k = activeKernels.load(std::memory_order_acquire);
    if (k == nullptr) {
        const Kernels* all[kMaxImplementations];
        const Kernels* best = all[available(all) - 1];
        // A selection made meanwhile wins.
        k = activeKernels.compare_exchange_strong(k, best, std::memory_order_acq_rel) ? best : k;
    }
    return *k;
}

void select(const Kernels& kernels) { activeKernels.store(&kernels, std::memory_order_release); }

}  // namespace aes_kernels

AES::AES() : Blocklen(0), Nb(0), Nk(0), Nr(0), W{} {
    if (!tablesInitialized.load(std::memory_order_acquire)) buildTables();
    aes_kernels::active();  // the first construction reads the CPU's features
}

void AES::SetParameters(int keylength, int blocklength) {
    Nb = Nk = Nr = 0;
    if (!supportedLength(keylength) || !supportedLength(blocklength)) return;
    Blocklen = blocklength / 8;
    Nk = keylength / 32;
    Nb = blocklength / 32;
    Nr = parameters[3 * (Nb - 4) / 2 + (Nk - 4) / 2];
}

void AES::KeyExpansion(const BYTE* key) { aes_kernels::active().expandKey(W, key, Nk, Nb, Nr); }

void AES::StartEncryption(const BYTE* key) {
    if (Nk == 0) return;
    KeyExpansion(key);
}

void AES::StartDecryption(const BYTE* key) {
    if (Nk == 0) return;
    KeyExpansion(key);
    aes_kernels::active().invertSchedule(W, Nb, Nr);
}

const UINT32* AES::Schedule(int* nb, int* nr) const {
    *nb = Nb;
    *nr = Nr;
    return Nk == 0 ? nullptr : W;
}

void AES::EncryptBlock(const BYTE* datain, BYTE* dataout) { Encrypt(datain, dataout, 1, ECB); }

void AES::DecryptBlock(const BYTE* datain, BYTE* dataout) { Decrypt(datain, dataout, 1, ECB); }

void AES::Encrypt(const BYTE* datain, BYTE* dataout, UINT32 numBlocks, BlockMode mode) {
    if (numBlocks == 0 || Nb == 0) return;
    const aes_kernels::Kernels& k = aes_kernels::active();
    switch (mode) {
        case ECB:
            k.encryptEcb(W, Nb, Nr, datain, dataout, numBlocks);
            break;
        case CBC:
            k.encryptCbc(W, Nb, Nr, datain, dataout, numBlocks);
            break;
        default:
            assert(!"Unknown mode!");
    }
}

void AES::Decrypt(const BYTE* datain, BYTE* dataout, UINT32 numBlocks, BlockMode mode) {
    if (numBlocks == 0 || Nb == 0) return;
    const aes_kernels::Kernels& k = aes_kernels::active();
    switch (mode) {
        case ECB:
            k.decryptEcb(W, Nb, Nr, datain, dataout, numBlocks);
            break;
        case CBC:
            k.decryptCbc(W, Nb, Nr, datain, dataout, numBlocks);
            break;
        default:
            assert(!"Unknown mode!");
    }
}
