// SPDX-License-Identifier: MIT
// aes_bitsliced.cpp - the cipher on bit planes in 64-bit words, for CPUs
// with neither AES instructions nor SSSE3. Every step is a fixed sequence
// of logic operations, shifts, rotations, byte unpacking and 16-bit
// multiplies by constants: no memory index and no branch depends on the key
// or the data, and none of these takes a time that does, so it is
// constant-time on any x86-64.
// Runs of blocks go three batches at a time, two in the halves of an SSE2
// register and one in a general-purpose register.
//
// A batch is 64 bytes: four 128-bit blocks, or two 192-bit blocks (16 bytes
// unused), or two 256-bit blocks. Plane i holds bit i of all 64 bytes; the
// byte at row r, column c of block b sits at bit 16r + B*c + b, B being the
// blocks per batch. So each row is a 16-bit field of the plane:
// - SubBytes is the S-box circuit over the eight planes (aes_sbox.h);
// - ShiftRows rotates each row's field by B times the row's offset (in an
//   SSE2 register, all four rows at once by a 16-bit multiply);
// - MixColumns needs row r+1 beside row r: a rotation of the plane by 16.
// Round keys are put into the same layout once per call (or once per key,
// for a caller that keeps them), each replicated into every block of the
// batch.
//
// Key setup is the portable one (aes_schedule.cpp): its SubWord is the
// S-box circuit and its inverse schedule uses no table, so it is
// constant-time too. A cipher handle keeps the round keys in bit planes
// (prepareKeys), since converting them is a good part of a voice frame's
// cost.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <emmintrin.h>

#include "aes_kernels.h"
#include "aes_sbox.h"
#include "aes_schedule.h"

namespace {

using Plane = std::uint64_t;
using Planes = Plane[8];

#define INLINE [[gnu::always_inline]] inline

// f(0) .. f(7), written out, so that the planes can stay in registers; the
// steps given to it are inlined too.
#define PLANE_STEP __attribute__((always_inline))
template <class F, std::size_t... i>
INLINE void eachOf(F&& f, std::index_sequence<i...>) {
    (f(i), ...);
}

template <class F>
INLINE void eachPlane(F&& f) {
    eachOf(f, std::make_index_sequence<8>());
}

constexpr int blocksPerBatch(int nb) { return nb == 4 ? 4 : 2; }

// Bits of a row field in use: 16, 12 or 16.
constexpr int rowWidth(int nb) { return nb * blocksPerBatch(nb); }

using aes_kernels::rowShift;

constexpr Plane bitRange(int from, int count) { return ((Plane{1} << count) - 1) << from; }

template <int NB>
constexpr std::size_t kBatchBytes = 4 * NB * blocksPerBatch(NB);

// The transposition below turns staging byte 8m + j, bit k, into plane k,
// bit 8j + m. For the byte at row r, column c of block b to land at its bit,
// staging word m = B * (c mod h) + b takes it as byte 2r + c / h, h being
// 8 / B columns: each staging word interleaves the bytes of two columns of
// one block, column q at the even bytes and column q + h at the odd ones,
// which SSE2's byte unpacking does sixteen bytes at a time. A 192-bit block
// has no columns 6 and 7; their bytes stay zero.
template <int NB>
INLINE void stageBlock(const BYTE* in, int b, Planes& w) {
    constexpr int perBatch = blocksPerBatch(NB);
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // Staging words m and m + B from the two halves of u.
    const auto put = [&](int m, __m128i u) {
        w[m] = static_cast<Plane>(_mm_cvtsi128_si64(u));
        w[m + perBatch] = static_cast<Plane>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(u, u)));
    };
    if constexpr (NB == 4) {
        put(b, _mm_unpacklo_epi8(low, _mm_srli_si128(low, 8)));
    } else {
        const __m128i high = NB == 8 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16))
                                     : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 16));
        put(b, _mm_unpacklo_epi8(low, high));
        put(2 * perBatch + b, _mm_unpackhi_epi8(low, high));
    }
}

// The inverse: even bytes back to column q, odd bytes to column q + h.
template <int NB>
INLINE void unstageBlock(const Planes& w, int b, BYTE* out) {
    constexpr int perBatch = blocksPerBatch(NB);
    const __m128i even = _mm_set1_epi16(0xFF);
    const auto pair = [&](int m) {
        return _mm_set_epi64x(static_cast<long long>(w[m + perBatch]), static_cast<long long>(w[m]));
    };
    if constexpr (NB == 4) {
        const __m128i u = pair(b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_packus_epi16(_mm_and_si128(u, even), _mm_srli_epi16(u, 8)));
    } else {
        const __m128i u = pair(b), v = pair(2 * perBatch + b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_packus_epi16(_mm_and_si128(u, even), _mm_and_si128(v, even)));
        const __m128i high = _mm_packus_epi16(_mm_srli_epi16(u, 8), _mm_srli_epi16(v, 8));
        if constexpr (NB == 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), high);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), high);
        }
    }
}

// Exchanges the bits of b under mask with the bits of a under mask << n.
INLINE void swapMove(Plane& a, Plane& b, Plane mask, int n) {
    const Plane t = ((a >> n) ^ b) & mask;
    b ^= t;
    a ^= t << n;
}

// An 8 x 8 bit transposition in every byte column of eight words: word m,
// bit 8j + k goes to word k, bit 8j + m. It is its own inverse.
INLINE void transpose(Planes& x) {
    constexpr Plane odd = 0x5555555555555555u, pairs = 0x3333333333333333u, nibbles = 0x0F0F0F0F0F0F0F0Fu;
    swapMove(x[0], x[1], odd, 1);
    swapMove(x[2], x[3], odd, 1);
    swapMove(x[4], x[5], odd, 1);
    swapMove(x[6], x[7], odd, 1);
    swapMove(x[0], x[2], pairs, 2);
    swapMove(x[1], x[3], pairs, 2);
    swapMove(x[4], x[6], pairs, 2);
    swapMove(x[5], x[7], pairs, 2);
    swapMove(x[0], x[4], nibbles, 4);
    swapMove(x[1], x[5], nibbles, 4);
    swapMove(x[2], x[6], nibbles, 4);
    swapMove(x[3], x[7], nibbles, 4);
}

// The first `bytes` bytes of a batch into planes; the rest are zero (a
// short batch goes through a zeroed copy).
template <int NB>
void load(const BYTE* in, std::size_t bytes, Planes& x) {
    BYTE copy[kBatchBytes<NB>] = {};
    if (bytes < kBatchBytes<NB>) {
        std::memcpy(copy, in, bytes);
        in = copy;
    }
    std::fill(x, x + 8, Plane{0});
    for (int b = 0; b < blocksPerBatch(NB); ++b) stageBlock<NB>(in + 4 * NB * b, b, x);
    transpose(x);
}

template <int NB>
void store(const Planes& x, BYTE* out, std::size_t bytes) {
    Planes y;
    std::copy(x, x + 8, y);
    transpose(y);
    BYTE copy[kBatchBytes<NB>];
    BYTE* to = bytes == kBatchBytes<NB> ? out : copy;
    for (int b = 0; b < blocksPerBatch(NB); ++b) unstageBlock<NB>(y, b, to + 4 * NB * b);
    if (to == copy) std::memcpy(out, copy, bytes);
}

// Two batches side by side, one in each 64-bit lane of an SSE2 register
// (which every x86-64 has): every step below works lane by lane, so the
// same code serves one batch in a Plane or two in a Pair.
typedef std::uint64_t Pair __attribute__((vector_size(16)));

template <class P>
constexpr std::size_t kLanes = sizeof(P) / sizeof(Plane);

INLINE void setLane(Plane& x, std::size_t, Plane v) { x = v; }
INLINE void setLane(Pair& x, std::size_t lane, Plane v) { x[lane] = v; }
INLINE Plane lane(Plane x, std::size_t) { return x; }
INLINE Plane lane(Pair x, std::size_t lane) { return x[lane]; }

// Three batches: a Pair and a Plane, which the core runs side by side in
// its vector and its integer units, so the third batch costs little more
// than the Pair alone. Every step applies to both parts.
struct Trio {
    Pair v;
    Plane s;
};

template <>
constexpr std::size_t kLanes<Trio> = 3;

INLINE Trio operator^(Trio a, Trio b) { return {a.v ^ b.v, a.s ^ b.s}; }
INLINE Trio operator&(Trio a, Trio b) { return {a.v & b.v, a.s & b.s}; }
INLINE Trio operator~(Trio a) { return {~a.v, ~a.s}; }
INLINE Trio& operator^=(Trio& a, Trio b) { return a = a ^ b; }
INLINE void setLane(Trio& x, std::size_t lane, Plane v) {
    if (lane < 2) {
        setLane(x.v, lane, v);
    } else {
        x.s = v;
    }
}
INLINE Plane lane(Trio x, std::size_t lane) { return lane < 2 ? x.v[lane] : x.s; }

// The first `bytes` bytes of kLanes<P> batches into planes.
template <int NB, class P>
INLINE void loadBatches(const BYTE* in, std::size_t bytes, P (&x)[8]) {
    for (std::size_t l = 0; l < kLanes<P>; ++l) {
        const std::size_t at = l * kBatchBytes<NB>;
        Planes one = {};
        if (bytes > at) load<NB>(in + at, std::min(bytes - at, kBatchBytes<NB>), one);
        eachPlane([&](std::size_t i) PLANE_STEP { setLane(x[i], l, one[i]); });
    }
}

template <int NB, class P>
INLINE void storeBatches(const P (&x)[8], BYTE* out, std::size_t bytes) {
    for (std::size_t l = 0; l < kLanes<P> && bytes > l * kBatchBytes<NB>; ++l) {
        const std::size_t at = l * kBatchBytes<NB>;
        Planes one;
        eachPlane([&](std::size_t i) PLANE_STEP { one[i] = lane(x[i], l); });
        store<NB>(one, out + at, std::min(bytes - at, kBatchBytes<NB>));
    }
}

using aes_kernels::PreparedKeys;
using KeyPlanes = std::uint64_t[8][2];

// Round keys 0 .. nr, each in every block of the batch, in both lanes (one
// batch reads lane 0). B consecutive round keys are B consecutive blocks of
// the schedule, so they load as one batch; block j is then spread to all B
// positions by a carry-free product.
template <int NB>
void prepare(PreparedKeys& keys, const UINT32* w, int nr) {
    constexpr int perBatch = blocksPerBatch(NB);
    constexpr std::size_t blockBytes = 4 * NB;
    constexpr Plane first = perBatch == 4 ? 0x1111111111111111u : 0x5555555555555555u;
    constexpr Plane spread = perBatch == 4 ? 0xF : 0x3;
    keys.nb = NB;
    keys.nr = nr;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(w);
    for (int r = 0; r <= nr; r += perBatch) {
        const int count = std::min(perBatch, nr + 1 - r);
        Planes x;
        load<NB>(bytes + r * blockBytes, count * blockBytes, x);
        for (int j = 0; j < count; ++j) {
            for (int i = 0; i < 8; ++i) {
                const Plane one = ((x[i] >> j) & first) * spread;
                keys.k[r + j][i][0] = keys.k[r + j][i][1] = one;
            }
        }
    }
}

INLINE Pair keyPair(const std::uint64_t (&k)[2]) {
    Pair p;
    std::memcpy(&p, k, sizeof p);
    return p;
}

INLINE void addRoundKey(Planes& s, const KeyPlanes& k) {
    eachPlane([&](std::size_t i) PLANE_STEP { s[i] ^= k[i][0]; });
}

INLINE void addRoundKey(Pair (&s)[8], const KeyPlanes& k) {
    eachPlane([&](std::size_t i) PLANE_STEP { s[i] ^= keyPair(k[i]); });
}

INLINE void addRoundKey(Trio (&s)[8], const KeyPlanes& k) {
    eachPlane([&](std::size_t i) PLANE_STEP { s[i] ^= Trio{keyPair(k[i]), k[i][0]}; });
}

// Row r, column c takes row r of column c + offset (c - offset when
// inverting): each row field rotates right by B * offset bits (left).
template <int NB, bool Inverse, int R, class P>
INLINE P shiftRow(P x) {
    constexpr int width = rowWidth(NB), right = blocksPerBatch(NB) * rowShift(NB, R);
    constexpr int k = Inverse ? width - right : right;
    return ((x >> k) & bitRange(16 * R, width - k)) | ((x << (width - k)) & bitRange(16 * R + width - k, k));
}

// Bits from .. from + count - 1 of the fields of the rows in the bit set
// `rows`.
constexpr Plane inRows(int rows, int from, int count) {
    Plane m = 0;
    for (int r = 0; r < 4; ++r) m |= rows >> r & 1 ? bitRange(16 * r + from, count) : 0;
    return m;
}

// Rotates right by K (mod the row width) the fields of the rows in the bit
// set Rows, and leaves the other rows alone.
template <int NB, int Rows, int K, class P>
INLINE P rotateRows(P x) {
    constexpr int width = rowWidth(NB), k = (K % width + width) % width;
    return (x & ~inRows(Rows, 0, width)) | ((x >> k) & inRows(Rows, 0, width - k)) |
           ((x << (width - k)) & inRows(Rows, width - k, k));
}

// Eight columns, offsets (1, 3, 4): a rotation per row.
template <bool Inverse>
INLINE Plane shiftRowsOfEight(Plane x) {
    return (x & bitRange(0, rowWidth(8))) | shiftRow<8, Inverse, 1>(x) | shiftRow<8, Inverse, 2>(x) |
           shiftRow<8, Inverse, 3>(x);
}

// In a general register: where the offsets are (1, 2, 3), a row turns by
// its offset as two rotations, by one step on rows 1 and 3 and by two steps
// on rows 2 and 3, which is cheaper than a rotation per row.
template <int NB, bool Inverse>
INLINE Plane shiftRowsOf(Plane x) {
    constexpr int step = (Inverse ? -1 : 1) * blocksPerBatch(NB);
    if constexpr (rowShift(NB, 3) == 3) {
        return rotateRows<NB, 0b1010, step>(rotateRows<NB, 0b1100, 2 * step>(x));
    } else {
        return shiftRowsOfEight<Inverse>(x);
    }
}

// Row r's field turns left by this many bits.
template <int NB, bool Inverse>
constexpr int leftTurn(int r) {
    constexpr int width = rowWidth(NB);
    const int right = blocksPerBatch(NB) * rowShift(NB, r) % width;
    return Inverse ? right : (width - right) % width;
}

// In an SSE2 register the rows are 16-bit lanes, and one multiply turns
// each by its own amount: of x * 2^n, the low half is x << n and the high
// half x >> (16 - n). A 12-bit field takes x * 2^(n + 4) for its high half,
// after the unused top bits are cleared. SSE2's 16-bit multiplies take the
// same time for any operands.
template <int NB, bool Inverse>
INLINE Pair shiftRowsOf(Pair x) {
    constexpr int width = rowWidth(NB);
    constexpr auto low = [](int r) { return static_cast<short>(1 << leftTurn<NB, Inverse>(r)); };
    constexpr auto high = [](int r) { return static_cast<short>(1 << (leftTurn<NB, Inverse>(r) + 16 - width)); };
    const __m128i lows = _mm_setr_epi16(low(0), low(1), low(2), low(3), low(0), low(1), low(2), low(3));
    const __m128i highs = _mm_setr_epi16(high(0), high(1), high(2), high(3), high(0), high(1), high(2), high(3));
    __m128i v = reinterpret_cast<__m128i>(x), shifted;
    if constexpr (width == 16) {
        shifted = _mm_mullo_epi16(v, lows);
    } else {
        const __m128i field = _mm_set1_epi16((1 << width) - 1);
        v = _mm_and_si128(v, field);
        shifted = _mm_and_si128(_mm_mullo_epi16(v, lows), field);
    }
    return reinterpret_cast<Pair>(_mm_or_si128(shifted, _mm_mulhi_epu16(v, highs)));
}

template <int NB, bool Inverse, class P>
INLINE void shiftRows(P (&s)[8]) {
    eachPlane([&](std::size_t i) PLANE_STEP { s[i] = shiftRowsOf<NB, Inverse>(s[i]); });
}

// A Trio's third batch goes to the vector unit too, two planes at a time:
// the moves there and back cost less than the shifts and masks.
template <int NB, bool Inverse>
INLINE void shiftRows(Trio (&s)[8]) {
    eachPlane([&](std::size_t i) PLANE_STEP { s[i].v = shiftRowsOf<NB, Inverse>(s[i].v); });
    eachOf(
        [&](std::size_t i) PLANE_STEP {
            const Pair two = shiftRowsOf<NB, Inverse>(Pair{s[2 * i].s, s[2 * i + 1].s});
            s[2 * i].s = two[0];
            s[2 * i + 1].s = two[1];
        },
        std::make_index_sequence<4>());
}

template <int N>
INLINE Plane rotr(Plane x) {
    return (x >> N) | (x << (64 - N));
}

// SSE2 has no rotation, but one by whole 16- or 32-bit words is a shuffle,
// one instruction or two, where shifts take three.
template <int N>
INLINE Pair rotr(Pair x) {
    typedef std::uint32_t Words __attribute__((vector_size(16)));
    typedef std::uint16_t Halves __attribute__((vector_size(16)));
    static_assert(N == 16 || N == 32, "only word rotations");
    if constexpr (N == 32) {
        const Words w = reinterpret_cast<Words>(x);
        return reinterpret_cast<Pair>(__builtin_shufflevector(w, w, 1, 0, 3, 2));
    } else {
        const Halves h = reinterpret_cast<Halves>(x);
        return reinterpret_cast<Pair>(__builtin_shufflevector(h, h, 1, 2, 3, 0, 5, 6, 7, 4));
    }
}

template <int N>
INLINE Trio rotr(Trio x) {
    return {rotr<N>(x.v), rotr<N>(x.s)};
}

// Multiplication by x in GF(2^8) on planes: a shift of the planes, with the
// top bit folded back as 0x1B.
template <class P>
INLINE void xtime(const P (&t)[8], P (&y)[8]) {
    y[0] = t[7];
    y[1] = t[0] ^ t[7];
    y[2] = t[1];
    y[3] = t[2] ^ t[7];
    y[4] = t[3] ^ t[7];
    y[5] = t[4];
    y[6] = t[5];
    y[7] = t[6];
}

// Row r becomes 2 a_r + 3 a_(r+1) + a_(r+2) + a_(r+3), written as
// a_r + 2 t_r + u_r with t_r = a_r + a_(r+1) and u_r the sum of all four.
template <class P>
INLINE void mixColumns(P (&a)[8]) {
    P t[8], u[8], t2[8];
    eachPlane([&](std::size_t i) PLANE_STEP {
        t[i] = a[i] ^ rotr<16>(a[i]);
        u[i] = t[i] ^ rotr<32>(t[i]);
    });
    xtime(t, t2);
    eachPlane([&](std::size_t i) PLANE_STEP { a[i] ^= t2[i] ^ u[i]; });
}

// InvMixColumns is MixColumns after a_r += 4 (a_r + a_(r+2)).
template <class P>
INLINE void invMixColumns(P (&a)[8]) {
    P v[8], v2[8], v4[8];
    eachPlane([&](std::size_t i) PLANE_STEP { v[i] = a[i] ^ rotr<32>(a[i]); });
    xtime(v, v2);
    xtime(v2, v4);
    eachPlane([&](std::size_t i) PLANE_STEP { a[i] ^= v4[i]; });
    mixColumns(a);
}

template <int NB, class P>
void encryptPlanes(P (&s)[8], const KeyPlanes (&k)[15], int nr) {
    addRoundKey(s, k[0]);
    for (int r = 1; r < nr; ++r) {
        aes_sbox::subBytes(s);
        shiftRows<NB, false>(s);
        mixColumns(s);
        addRoundKey(s, k[r]);
    }
    aes_sbox::subBytes(s);
    shiftRows<NB, false>(s);
    addRoundKey(s, k[nr]);
}

// The equivalent inverse cipher, on the decryption schedule.
template <int NB, class P>
void decryptPlanes(P (&s)[8], const KeyPlanes (&k)[15], int nr) {
    addRoundKey(s, k[0]);
    for (int r = 1; r < nr; ++r) {
        shiftRows<NB, true>(s);
        aes_sbox::invSubBytes(s);
        invMixColumns(s);
        addRoundKey(s, k[r]);
    }
    shiftRows<NB, true>(s);
    aes_sbox::invSubBytes(s);
    addRoundKey(s, k[nr]);
}

// Up to kLanes<P> batches from block i of the run; returns how many blocks
// it did. The blocks are read whole before any is written, so ECB in place
// is safe; CBC decryption adds the ciphertext block before each.
template <int NB, bool Decrypt, bool Cbc, class P>
std::size_t batches(const PreparedKeys& keys, int nr, const BYTE* in, BYTE* out, std::size_t i,
                    std::size_t blocks) {
    constexpr std::size_t blockBytes = 4 * NB, most = kLanes<P> * blocksPerBatch(NB);
    const std::size_t count = std::min(most, blocks - i), bytes = count * blockBytes;
    const BYTE* from = in + i * blockBytes;
    BYTE* to = out + i * blockBytes;
    P s[8];
    loadBatches<NB>(from, bytes, s);
    if constexpr (Decrypt) {
        decryptPlanes<NB>(s, keys.k, nr);
    } else {
        encryptPlanes<NB>(s, keys.k, nr);
    }
    if constexpr (Cbc) {
        BYTE plain[most * blockBytes];
        storeBatches<NB>(s, plain, bytes);
        // Block 0 chains with the zero vector.
        const std::size_t skip = i == 0 ? blockBytes : 0;
        for (std::size_t n = 0; n < skip; ++n) to[n] = plain[n];
        for (std::size_t n = skip; n < bytes; ++n) to[n] = static_cast<BYTE>(plain[n] ^ from[n - blockBytes]);
    } else {
        storeBatches<NB>(s, to, bytes);
    }
    return count;
}

// ECB, or CBC decryption when Cbc: three batches at a time, then two or
// one for a rest that fits them.
template <int NB, bool Decrypt, bool Cbc>
void runOf(const PreparedKeys& keys, const BYTE* in, BYTE* out, UINT32 blocks) {
    const int nr = keys.nr;
    const std::size_t batch = static_cast<std::size_t>(blocksPerBatch(NB));
    for (std::size_t i = 0; i < blocks;) {
        if (blocks - i > 2 * batch) {
            i += batches<NB, Decrypt, Cbc, Trio>(keys, nr, in, out, i, blocks);
        } else if (blocks - i > batch) {
            i += batches<NB, Decrypt, Cbc, Pair>(keys, nr, in, out, i, blocks);
        } else {
            i += batches<NB, Decrypt, Cbc, Plane>(keys, nr, in, out, i, blocks);
        }
    }
}

// CBC encryption chains every block on the one before: one block a batch.
template <int NB>
void encryptCbcOf(const UINT32* w, int nr, const BYTE* in, BYTE* out, UINT32 blocks) {
    constexpr std::size_t blockBytes = 4 * NB;
    PreparedKeys keys;
    prepare<NB>(keys, w, nr);
    BYTE chain[4 * NB] = {};
    for (UINT32 i = 0; i < blocks; ++i, in += blockBytes, out += blockBytes) {
        for (std::size_t n = 0; n < blockBytes; ++n) chain[n] ^= in[n];
        Planes s;
        load<NB>(chain, blockBytes, s);
        encryptPlanes<NB>(s, keys.k, nr);
        store<NB>(s, chain, blockBytes);
        std::memcpy(out, chain, blockBytes);
    }
}

void prepareAny(PreparedKeys& keys, const UINT32* w, int nb, int nr) {
    switch (nb) {
        case 4:
            return prepare<4>(keys, w, nr);
        case 6:
            return prepare<6>(keys, w, nr);
        default:
            return prepare<8>(keys, w, nr);
    }
}

template <bool Decrypt, bool Cbc>
void runPrepared(const PreparedKeys& keys, const BYTE* in, BYTE* out, UINT32 blocks) {
    switch (keys.nb) {
        case 4:
            return runOf<4, Decrypt, Cbc>(keys, in, out, blocks);
        case 6:
            return runOf<6, Decrypt, Cbc>(keys, in, out, blocks);
        default:
            return runOf<8, Decrypt, Cbc>(keys, in, out, blocks);
    }
}

template <bool Decrypt, bool Cbc>
void run(const UINT32* w, int nb, int nr, const BYTE* in, BYTE* out, UINT32 blocks) {
    PreparedKeys keys;
    prepareAny(keys, w, nb, nr);
    runPrepared<Decrypt, Cbc>(keys, in, out, blocks);
}

void encryptCbc(const UINT32* w, int nb, int nr, const BYTE* in, BYTE* out, UINT32 blocks) {
    switch (nb) {
        case 4:
            return encryptCbcOf<4>(w, nr, in, out, blocks);
        case 6:
            return encryptCbcOf<6>(w, nr, in, out, blocks);
        default:
            return encryptCbcOf<8>(w, nr, in, out, blocks);
    }
}

// ECB on kept planes, for the cipher handles.
void runPreparedEcb(const PreparedKeys& keys, bool decrypt, const BYTE* in, BYTE* out, UINT32 blocks) {
    if (decrypt) {
        runPrepared<true, false>(keys, in, out, blocks);
    } else {
        runPrepared<false, false>(keys, in, out, blocks);
    }
}

const aes_kernels::Kernels kKernels = {
    "bitsliced",
    true,
    aes_schedule::expandKey,
    aes_schedule::invertSchedule,
    run<false, false>,
    run<true, false>,
    encryptCbc,
    run<true, true>,
    prepareAny,
    runPreparedEcb,
};

}  // namespace

const aes_kernels::Kernels* aes_kernels::bitslicedKernels() { return &kKernels; }
