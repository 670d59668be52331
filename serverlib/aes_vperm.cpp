// SPDX-License-Identifier: MIT
// aes_vperm.cpp - the cipher on SSSE3 byte shuffles, for CPUs that have
// SSSE3 but no AES instructions. The byte shuffle is a look-up of sixteen
// bytes at once in a 16-entry table held in a register: no memory index
// and no branch depends on the key or the data.
//
// SubBytes inverts in GF(2^8) taken as GF(16)[y] / (y^2 + y + lambda). A
// byte a = c1 y + c0 is held as the nibbles i = c1 + c0 (high) and
// k = c1 (low); j = i + k = c0. In the basis y, y + 1 (whose product is
// lambda) a = i y + j (y + 1), its norm is N = lambda k^2 + i j, and
//     io = j + 1 / (1/i + 1/(lambda k)) = N / (lambda k + i)
//     jo = i + 1 / (1/j + 1/(lambda k)) = N / (lambda k + j),
// so a^-1 = (1/jo + 1/io) y + (1/io + lambda (1/io + 1/jo)) is linear over
// GF(2) in 1/io and 1/jo: two output tables, indexed by io and jo, give it
// with any linear map after it folded in. Every step is a nibble look-up:
// five shuffles for the inversion, two per output. Division by zero needs
// no test: the inverse table holds 0x80 for 0, which survives an XOR with a
// nibble and makes the next shuffle give 0 (1/0 = infinity, 1/infinity =
// 0); a = 0 alone sends both io and jo to infinity, so its inverse is 0.
//
// Between rounds the state stays in that nibble form: the output tables
// give the next round's nibbles of S(x) times MixColumns' factors 1, 2, 3
// (of the inverse times 9, 11, 13, 14 when decrypting), so a full round of
// a 128-bit block is the inversion, the output tables and four shuffles
// that do ShiftRows and MixColumns' row rotations at once. The affine
// constant and the change of basis of the round keys are made once per
// call. Blocks of 24 and 32 bytes span two registers (two 24-byte blocks
// share three), which ShiftRows crosses with shuffles of each and ORs
// before MixColumns rotates rows within each column.
//
// The tables are computed at compile time from the field's definition and
// checked there against a plain S-box (see kTablesHold).
#include <tmmintrin.h>

#include <cstring>
#include <utility>

#include "aes_kernels.h"
#include "aes_schedule.h"

#define KERNEL __attribute__((target("ssse3")))
#define KERNEL_INLINE KERNEL __attribute__((always_inline)) inline
// Steps given to each(), which writes them out once per register of a
// block or group: so the registers stay registers and their chains overlap.
#define LANE_STEP __attribute__((target("ssse3"), always_inline))

namespace {

// ---- Field arithmetic, compile time only ----

// GF(16) modulo z^4 + z + 1.
constexpr BYTE mul16(BYTE a, BYTE b) {
    int p = 0;
    for (int i = 0; i < 4; ++i)
        if ((b >> i) & 1) p ^= a << i;
    for (int i = 6; i >= 4; --i)
        if ((p >> i) & 1) p ^= 0x13 << (i - 4);
    return static_cast<BYTE>(p);
}

constexpr BYTE inv16(BYTE a) {
    for (int b = 1; b < 16; ++b)
        if (mul16(a, static_cast<BYTE>(b)) == 1) return static_cast<BYTE>(b);
    return 0;
}

// GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, FIPS-197's field.
constexpr BYTE mul256(BYTE a, BYTE b) {
    int p = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if ((b >> i) & 1) p ^= x;
        x = (x << 1) ^ ((x & 0x80) ? 0x11B : 0);
    }
    return static_cast<BYTE>(p);
}

// Inverses from the powers of the generator 3 (0 for 0).
struct Inverses {
    BYTE of[256] = {};
    constexpr Inverses() {
        BYTE power[255] = {};
        BYTE x = 1;
        for (int e = 0; e < 255; ++e, x = mul256(x, 3)) power[e] = x;
        for (int e = 0; e < 255; ++e) of[power[e]] = power[(255 - e) % 255];
    }
};

constexpr Inverses kInverses{};

constexpr BYTE inv256(BYTE a) { return kInverses.of[a]; }

constexpr BYTE rotl8(BYTE x, int n) { return static_cast<BYTE>((x << n) | (x >> (8 - n))); }

// The linear part of SubBytes' affine step, and of its inverse.
constexpr BYTE affine(BYTE x) {
    return static_cast<BYTE>(x ^ rotl8(x, 1) ^ rotl8(x, 2) ^ rotl8(x, 3) ^ rotl8(x, 4));
}
constexpr BYTE invAffine(BYTE x) { return static_cast<BYTE>(rotl8(x, 1) ^ rotl8(x, 3) ^ rotl8(x, 6)); }

constexpr BYTE sbox(BYTE x) { return static_cast<BYTE>(affine(inv256(x)) ^ 0x63); }

// The tower GF(16)[y] / (y^2 + y + lambda), elements c1 << 4 | c0 for
// c1 y + c0, and the isomorphism from FIPS-197's field into it (a root of
// FIPS-197's polynomial in the tower is the image of x).
struct Tower {
    BYTE lambda = 0;
    BYTE to[256] = {}, from[256] = {};

    constexpr BYTE mul(BYTE a, BYTE b) const {
        const BYTE a1 = a >> 4, a0 = a & 15, b1 = b >> 4, b0 = b & 15;
        const BYTE hi = mul16(a1, b1) ^ mul16(a1, b0) ^ mul16(a0, b1);
        const BYTE lo = mul16(mul16(a1, b1), lambda) ^ mul16(a0, b0);
        return static_cast<BYTE>(hi << 4 | lo);
    }

    constexpr Tower() {
        // y^2 + y + lambda is irreducible when no t has t^2 + t = lambda.
        for (int l = 1; l < 16 && lambda == 0; ++l) {
            bool root = false;
            for (int t = 0; t < 16; ++t)
                root = root || (mul16(static_cast<BYTE>(t), static_cast<BYTE>(t)) ^ t) == l;
            if (!root) lambda = static_cast<BYTE>(l);
        }
        BYTE powers[9] = {};
        for (int beta = 2; beta < 256; ++beta) {
            powers[0] = 1;
            for (int e = 1; e <= 8; ++e) powers[e] = mul(powers[e - 1], static_cast<BYTE>(beta));
            if ((powers[8] ^ powers[4] ^ powers[3] ^ powers[1] ^ powers[0]) == 0) break;
        }
        for (int x = 0; x < 256; ++x) {
            BYTE t = 0;
            for (int e = 0; e < 8; ++e)
                if ((x >> e) & 1) t ^= powers[e];
            to[x] = t;
            from[t] = static_cast<BYTE>(x);
        }
    }

    // The held nibbles (i << 4 | k) of a FIPS-197 byte.
    constexpr BYTE nibbles(BYTE x) const {
        const BYTE c1 = to[x] >> 4, c0 = to[x] & 15;
        return static_cast<BYTE>((c1 ^ c0) << 4 | c1);
    }
    // The parts of a^-1 that 1/io and 1/jo contribute (u = 1/io, v = 1/jo).
    constexpr BYTE fromU(BYTE u) const { return from[u << 4 | mul16(1 ^ lambda, u)]; }
    constexpr BYTE fromV(BYTE v) const { return from[v << 4 | mul16(lambda, v)]; }
};

constexpr Tower kTower{};

constexpr BYTE kInfinity = 0x80;

// Output-table kinds: what follows the inversion.
enum Out {
    kEnc1,     // nibbles of affine(inverse)
    kEnc2,     // nibbles of 2 affine(inverse)
    kEnc3,     // nibbles of 3 affine(inverse)
    kEncLast,  // affine(inverse), FIPS-197 bytes
    kDec14,    // nibbles of invAffine(c inverse) for InvMixColumns' factors
    kDec11,
    kDec13,
    kDec9,
    kDecLast,  // the inverse, FIPS-197 bytes
    kOuts
};

struct Tables {
    alignas(16) BYTE inverse[16] = {};        // 1/k, 0x80 for 0
    alignas(16) BYTE overLambda[16] = {};     // 1/(lambda k), 0x80 for 0
    alignas(16) BYTE encIn[2][16] = {};       // nibbles of a byte's low and high nibble
    alignas(16) BYTE decIn[2][16] = {};       // the same after invAffine
    alignas(16) BYTE out[kOuts][2][16] = {};  // [kind][io or jo][index]
    BYTE encConstant = 0, decConstant = 0;    // nibbles of 0x63, of 0x05

    constexpr Tables() {
        const Tower& f = kTower;
        for (int n = 0; n < 16; ++n) {
            const BYTE b = static_cast<BYTE>(n);
            inverse[n] = n == 0 ? kInfinity : inv16(b);
            overLambda[n] = n == 0 ? kInfinity : inv16(mul16(f.lambda, b));
            encIn[0][n] = f.nibbles(b);
            encIn[1][n] = f.nibbles(static_cast<BYTE>(b << 4));
            decIn[0][n] = f.nibbles(invAffine(b));
            decIn[1][n] = f.nibbles(invAffine(static_cast<BYTE>(b << 4)));
            const BYTE parts[2] = {f.fromU(inv16(b)), f.fromV(inv16(b))};
            for (int p = 0; p < 2; ++p) {
                const BYTE x = parts[p];
                out[kEnc1][p][n] = f.nibbles(affine(x));
                out[kEnc2][p][n] = f.nibbles(mul256(2, affine(x)));
                out[kEnc3][p][n] = f.nibbles(mul256(3, affine(x)));
                out[kEncLast][p][n] = affine(x);
                out[kDec14][p][n] = f.nibbles(invAffine(mul256(14, x)));
                out[kDec11][p][n] = f.nibbles(invAffine(mul256(11, x)));
                out[kDec13][p][n] = f.nibbles(invAffine(mul256(13, x)));
                out[kDec9][p][n] = f.nibbles(invAffine(mul256(9, x)));
                out[kDecLast][p][n] = x;
            }
        }
        encConstant = f.nibbles(0x63);
        decConstant = f.nibbles(0x05);
    }
};

constexpr Tables kTables{};

// ---- The same steps on single bytes, to check the tables at compile time ----

constexpr BYTE shuffleByte(const BYTE (&table)[16], int index) {
    return (index & 0x80) != 0 ? 0 : table[index & 15];
}

struct Inverted {
    int io, jo;
};

constexpr Inverted invertByte(BYTE h) {
    const Tables& t = kTables;
    const int k = h & 15, i = h >> 4, j = i ^ k;
    const int fk = shuffleByte(t.overLambda, k);
    return {shuffleByte(t.inverse, shuffleByte(t.inverse, i) ^ fk) ^ j,
            shuffleByte(t.inverse, shuffleByte(t.inverse, j) ^ fk) ^ i};
}

constexpr BYTE outByte(Out kind, Inverted x) {
    return shuffleByte(kTables.out[kind][0], x.io) ^ shuffleByte(kTables.out[kind][1], x.jo);
}

constexpr BYTE inByte(const BYTE (&in)[2][16], BYTE x) {
    return static_cast<BYTE>(in[0][x & 15] ^ in[1][x >> 4]);
}

// Every byte through both directions' steps against the plain S-box, and
// the MixColumns tables against their factors.
constexpr bool tablesHold() {
    const Tower& f = kTower;
    for (int n = 0; n < 256; ++n) {
        const BYTE x = static_cast<BYTE>(n);
        const Inverted e = invertByte(inByte(kTables.encIn, x));
        if ((outByte(kEncLast, e) ^ 0x63) != sbox(x)) return false;
        if (outByte(kEnc2, e) != f.nibbles(mul256(2, affine(inv256(x))))) return false;
        const Inverted d = invertByte(inByte(kTables.decIn, sbox(x)) ^ kTables.decConstant);
        if (outByte(kDecLast, d) != x) return false;
        if (outByte(kDec9, d) != f.nibbles(invAffine(mul256(9, x)))) return false;
    }
    return true;
}

constexpr bool kTablesHold = tablesHold();
static_assert(kTablesHold, "the shuffle tables compute SubBytes and its inverse");

// ---- Byte moves within a block ----

using aes_kernels::rowShift;

// Registers a block spans; register h holds columns 4h .. 4h + 3.
constexpr int halves(int nb) { return nb == 4 ? 1 : 2; }

// Where column c of block b of a group sits: one block spans registers 0
// and 1, register h holding columns 4h .. 4h + 3. Two 192-bit blocks A and
// B share three registers: columns 0-3 of A, then columns 4-5 of A and of
// B, then columns 0-3 of B. Three registers do the work of four, as a lone
// block leaves half of its second one unused.
constexpr int groupRegister(bool pair, int b, int c) { return !pair ? c / 4 : c >= 4 ? 1 : 2 * b; }
constexpr int groupSlot(bool pair, int b, int c) { return pair && c >= 4 ? 2 * b + c - 4 : c % 4; }

// ShiftRows (inverse when decrypting) on one block or a pair as shuffles:
// register d of the result ORs from[d][s] applied to register s, for the s
// that feed it.
struct Moves {
    alignas(16) BYTE from[3][3][16] = {};
    constexpr Moves(int nb, bool decrypt, bool pair = false) {
        for (auto& to : from)
            for (auto& src : to)
                for (BYTE& b : src) b = 0x80;
        for (int b = 0; b < (pair ? 2 : 1); ++b) {
            for (int c = 0; c < nb; ++c) {
                for (int r = 0; r < 4; ++r) {
                    const int sc = (c + (decrypt ? nb - rowShift(nb, r) : rowShift(nb, r))) % nb;
                    from[groupRegister(pair, b, c)][groupRegister(pair, b, sc)]
                        [4 * groupSlot(pair, b, c) + r] = static_cast<BYTE>(4 * groupSlot(pair, b, sc) + r);
                }
            }
        }
    }
};

constexpr Moves kMoves[3][2] = {
    {Moves(4, false), Moves(4, true)}, {Moves(6, false), Moves(6, true)}, {Moves(8, false), Moves(8, true)}};
constexpr Moves kPairMoves[2] = {Moves(6, false, true), Moves(6, true, true)};

// The shuffles of MixColumns' terms: term n takes row r + n (mod 4) of
// the same column. For 128-bit blocks ShiftRows comes first in the same
// shuffle (fused[decrypt][n]), which spares a step on the chain that CBC
// encryption waits for; wide blocks move rows between registers first and
// then rotate within each (rows[n]).
struct Rotations {
    alignas(16) BYTE rows[4][16] = {};
    alignas(16) BYTE fused[2][4][16] = {};
    constexpr Rotations() {
        for (int n = 0; n < 4; ++n)
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 4; ++r) rows[n][4 * c + r] = static_cast<BYTE>(4 * c + (r + n) % 4);
        for (int d = 0; d < 2; ++d)
            for (int n = 0; n < 4; ++n)
                for (int m = 0; m < 16; ++m) fused[d][n][m] = kMoves[0][d].from[0][0][rows[n][m]];
    }
};

constexpr Rotations kRotations{};

// ---- Vector steps ----

using V = __m128i;

template <class F, int... i>
KERNEL_INLINE void eachOf(F&& f, std::integer_sequence<int, i...>) {
    (f(std::integral_constant<int, i>()), ...);
}

template <int N, class F>
KERNEL_INLINE void each(F&& f) {
    eachOf(f, std::make_integer_sequence<int, N>());
}

KERNEL_INLINE V vec(const BYTE (&t)[16]) { return _mm_load_si128(reinterpret_cast<const V*>(t)); }
KERNEL_INLINE V shuffle(V table, V index) { return _mm_shuffle_epi8(table, index); }
KERNEL_INLINE V bitXor(V a, V b) { return _mm_xor_si128(a, b); }

struct Split {
    V i, k, j;
};

KERNEL_INLINE Split split(V h) {
    const V low = _mm_set1_epi8(15);
    const V k = _mm_and_si128(h, low), i = _mm_and_si128(_mm_srli_epi16(h, 4), low);
    return {i, k, bitXor(i, k)};
}

struct Inv {
    V io, jo;
};

KERNEL_INLINE Inv invert(V h) {
    const V inverse = vec(kTables.inverse);
    const Split s = split(h);
    const V fk = shuffle(vec(kTables.overLambda), s.k);
    return {bitXor(shuffle(inverse, bitXor(shuffle(inverse, s.i), fk)), s.j),
            bitXor(shuffle(inverse, bitXor(shuffle(inverse, s.j), fk)), s.i)};
}

KERNEL_INLINE V result(Out kind, Inv x) {
    return bitXor(shuffle(vec(kTables.out[kind][0]), x.io), shuffle(vec(kTables.out[kind][1]), x.jo));
}

// The same with `key` added while the io half waits for the jo half, which
// comes a step later: the key costs no step on the chain.
KERNEL_INLINE V result(Out kind, Inv x, V key) {
    V early = bitXor(shuffle(vec(kTables.out[kind][0]), x.io), key);
    asm("" : "+x"(early));  // keeps the compiler from moving the key to the end
    return bitXor(early, shuffle(vec(kTables.out[kind][1]), x.jo));
}

// A FIPS-197 byte vector into the nibble form of one direction.
KERNEL_INLINE V toNibbles(const BYTE (&in)[2][16], V x) {
    const Split s = split(x);
    return bitXor(shuffle(vec(in[0]), s.k), shuffle(vec(in[1]), s.i));
}

// Term n of MixColumns moved into place; term 0 of a wide block needs no
// move.
template <bool Fused>
KERNEL_INLINE V term(V x, bool decrypt, int n) {
    if (!Fused && n == 0) return x;
    return shuffle(x, vec(Fused ? kRotations.fused[decrypt][n] : kRotations.rows[n]));
}

// SubBytes, MixColumns and AddRoundKey on one register of nibbles (after
// ShiftRows or with it, see Rotations): row r becomes 2 a_r + 3 a_(r+1) +
// a_(r+2) + a_(r+3). The key joins term 0 before its move (Keys holds it
// moved back for that).
template <bool Fused>
KERNEL_INLINE V encryptRound(V h, V key) {
    const Inv x = invert(h);
    const V a = result(kEnc1, x);
    V a2, a3;
    if constexpr (Fused) {
        // 3a from its own tables shortens the chain; wide blocks, which
        // have two chains to overlap, save the look-ups instead.
        a2 = result(kEnc2, x, key);
        a3 = result(kEnc3, x);
    } else {
        const V twice = result(kEnc2, x);
        a2 = bitXor(twice, key);
        a3 = bitXor(a, twice);
    }
    const V near = bitXor(term<Fused>(a2, false, 0), term<Fused>(a3, false, 1));
    return bitXor(near, bitXor(term<Fused>(a, false, 2), term<Fused>(a, false, 3)));
}

// InvSubBytes, InvMixColumns and AddRoundKey: 14 a_r + 11 a_(r+1) +
// 13 a_(r+2) + 9 a_(r+3).
template <bool Fused>
KERNEL_INLINE V decryptRound(V h, V key) {
    const Inv x = invert(h);
    const V near =
        bitXor(term<Fused>(result(kDec14, x, key), true, 0), term<Fused>(result(kDec11, x), true, 1));
    return bitXor(near,
                  bitXor(term<Fused>(result(kDec13, x), true, 2), term<Fused>(result(kDec9, x), true, 3)));
}

KERNEL_INLINE V lastRound(bool decrypt, V h, V key) {
    return result(decrypt ? kDecLast : kEncLast, invert(h), key);
}

// Round keys in the form the rounds add them, in both registers of a wide
// block: round 0 and the middle rounds in nibbles (with the constant of
// the S-box's affine step, which MixColumns keeps as it is), the last in
// FIPS-197 bytes. With 128-bit blocks the keys of rounds 1 .. nr are added
// before the ShiftRows shuffle, so they are held with its inverse applied.
struct Keys {
    V k[15][2];
};

template <int NB>
KERNEL_INLINE V loadHalf(const BYTE* p, int h) {
    if (NB == 6 && h == 1) return _mm_loadl_epi64(reinterpret_cast<const V*>(p + 16));
    return _mm_loadu_si128(reinterpret_cast<const V*>(p + 16 * h));
}

template <int NB>
KERNEL_INLINE void storeHalf(BYTE* p, int h, V x) {
    if (NB == 6 && h == 1) {
        _mm_storel_epi64(reinterpret_cast<V*>(p + 16), x);
    } else {
        _mm_storeu_si128(reinterpret_cast<V*>(p + 16 * h), x);
    }
}

template <int NB, bool Decrypt>
KERNEL_INLINE void prepareKeys(Keys& keys, const UINT32* w, int nr) {
    const BYTE(&in)[2][16] = Decrypt ? kTables.decIn : kTables.encIn;
    const V constant = _mm_set1_epi8(static_cast<char>(Decrypt ? kTables.decConstant : kTables.encConstant));
    const BYTE* bytes = reinterpret_cast<const BYTE*>(w);
    for (int r = 0; r <= nr; ++r) {
        for (int h = 0; h < halves(NB); ++h) {
            // Columns 4-5 of a 192-bit block twice, for either block of a pair.
            V k = loadHalf<NB>(bytes + 4 * NB * r, h);
            if (NB == 6 && h == 1) k = _mm_unpacklo_epi64(k, k);
            if (r == nr) {
                keys.k[r][h] = Decrypt ? k : bitXor(k, _mm_set1_epi8(0x63));
            } else {
                // Encryption adds no constant before round 1; the first
                // inversion of decryption needs it like every other.
                const V n = toNibbles(in, k);
                keys.k[r][h] = Decrypt || r > 0 ? bitXor(n, constant) : n;
            }
        }
        if (NB == 4 && r > 0) keys.k[r][0] = shuffle(keys.k[r][0], vec(kMoves[0][!Decrypt].from[0][0]));
    }
}

// ---- Blocks ----

template <int NB>
using State = V[halves(NB)];

template <int NB, bool Decrypt>
KERNEL_INLINE void shiftRows(State<NB>& s) {
    const Moves& m = kMoves[NB / 2 - 2][Decrypt];
    if constexpr (NB == 4) {
        s[0] = shuffle(s[0], vec(m.from[0][0]));
    } else {
        const V a = s[0], b = s[1];
        s[0] = _mm_or_si128(shuffle(a, vec(m.from[0][0])), shuffle(b, vec(m.from[0][1])));
        s[1] = _mm_or_si128(shuffle(a, vec(m.from[1][0])), shuffle(b, vec(m.from[1][1])));
    }
}

template <int NB, bool Decrypt>
KERNEL_INLINE void load(State<NB>& s, const BYTE* in, const Keys& keys) {
    const BYTE(&from)[2][16] = Decrypt ? kTables.decIn : kTables.encIn;
    each<halves(NB)>([&](auto h)
                         LANE_STEP { s[h] = bitXor(toNibbles(from, loadHalf<NB>(in, h)), keys.k[0][h]); });
}

template <int NB>
KERNEL_INLINE void store(BYTE* out, const State<NB>& s) {
    each<halves(NB)>([&](auto h) LANE_STEP { storeHalf<NB>(out, h, s[h]); });
}

template <int NB, bool Decrypt>
KERNEL_INLINE void middleRound(State<NB>& s, const Keys& keys, int r) {
    if constexpr (NB == 4) {
        s[0] = Decrypt ? decryptRound<true>(s[0], keys.k[r][0]) : encryptRound<true>(s[0], keys.k[r][0]);
    } else {
        shiftRows<NB, Decrypt>(s);
        each<2>([&](auto h) LANE_STEP {
            s[h] =
                Decrypt ? decryptRound<false>(s[h], keys.k[r][h]) : encryptRound<false>(s[h], keys.k[r][h]);
        });
    }
}

template <int NB, bool Decrypt>
KERNEL_INLINE void finalRound(State<NB>& s, const Keys& keys, int nr) {
    if constexpr (NB == 4) {
        s[0] = shuffle(lastRound(Decrypt, s[0], keys.k[nr][0]), vec(kMoves[0][Decrypt].from[0][0]));
    } else {
        shiftRows<NB, Decrypt>(s);
        each<2>([&](auto h) LANE_STEP { s[h] = lastRound(Decrypt, s[h], keys.k[nr][h]); });
    }
}

// L blocks side by side, so that independent shuffles fill the pipeline
// while one block's chain waits. Each step is written out for every lane.
template <int NB, bool Decrypt, std::size_t... l>
KERNEL_INLINE void cipherLanes(State<NB> (&s)[sizeof...(l)], const Keys& keys, int nr,
                               std::index_sequence<l...>) {
    for (int r = 1; r < nr; ++r) (middleRound<NB, Decrypt>(s[l], keys, r), ...);
    (finalRound<NB, Decrypt>(s[l], keys, nr), ...);
}

// CBC decryption: the ciphertext block before block `at` onto it; block 0
// chains with the zero vector.
template <int NB>
KERNEL_INLINE void chain(State<NB>& x, const BYTE* in, std::size_t at) {
    if (at == 0) return;
    each<halves(NB)>([&](auto h) LANE_STEP { x[h] = bitXor(x[h], loadHalf<NB>(in + 4 * NB * (at - 1), h)); });
}

// L blocks from block i of the run: ECB, or CBC decryption when Cbc. All
// are read before any is written, so ECB in place is safe.
template <int NB, bool Decrypt, bool Cbc, std::size_t... l>
KERNEL_INLINE void group(const Keys& keys, int nr, const BYTE* in, BYTE* out, std::size_t i,
                         std::index_sequence<l...> lanes) {
    constexpr std::size_t bs = 4 * NB;
    State<NB> s[sizeof...(l)];
    (load<NB, Decrypt>(s[l], in + bs * (i + l), keys), ...);
    cipherLanes<NB, Decrypt>(s, keys, nr, lanes);
    if constexpr (Cbc) (chain<NB>(s[l], in, i + l), ...);
    (store<NB>(out + bs * (i + l), s[l]), ...);
}

KERNEL_INLINE V orOf(V a, V b) { return _mm_or_si128(a, b); }

template <bool Decrypt>
KERNEL_INLINE void pairShiftRows(V (&s)[3]) {
    const auto& f = kPairMoves[Decrypt].from;
    const V a = s[0], ab = s[1], b = s[2];
    s[0] = orOf(shuffle(a, vec(f[0][0])), shuffle(ab, vec(f[0][1])));
    s[1] = orOf(orOf(shuffle(a, vec(f[1][0])), shuffle(ab, vec(f[1][1]))), shuffle(b, vec(f[1][2])));
    s[2] = orOf(shuffle(ab, vec(f[2][1])), shuffle(b, vec(f[2][2])));
}

template <bool Decrypt>
KERNEL_INLINE V pairRound(V x, V key) {
    return Decrypt ? decryptRound<false>(x, key) : encryptRound<false>(x, key);
}

// Two 192-bit blocks at p into the pair's registers.
KERNEL_INLINE void loadPair(V (&s)[3], const BYTE* p) {
    s[0] = loadHalf<4>(p, 0);
    s[1] = _mm_unpacklo_epi64(loadHalf<6>(p, 1), loadHalf<6>(p + 24, 1));
    s[2] = loadHalf<4>(p + 24, 0);
}

// Blocks i and i + 1 of a run of 192-bit blocks, as group does.
template <bool Decrypt, bool Cbc>
KERNEL_INLINE void pairGroup(const Keys& keys, int nr, const BYTE* in, BYTE* out, std::size_t i) {
    const BYTE(&from)[2][16] = Decrypt ? kTables.decIn : kTables.encIn;
    const BYTE* p = in + 24 * i;
    V s[3];
    loadPair(s, p);
    each<3>([&](auto d) LANE_STEP { s[d] = bitXor(toNibbles(from, s[d]), keys.k[0][d == 1]); });
    for (int r = 1; r < nr; ++r) {
        pairShiftRows<Decrypt>(s);
        each<3>([&](auto d) LANE_STEP { s[d] = pairRound<Decrypt>(s[d], keys.k[r][d == 1]); });
    }
    pairShiftRows<Decrypt>(s);
    each<3>([&](auto d) LANE_STEP { s[d] = lastRound(Decrypt, s[d], keys.k[nr][d == 1]); });
    if constexpr (Cbc) {
        V prev[3];
        if (i == 0) {
            // Block 0 chains with the zero vector.
            alignas(16) BYTE first[48] = {};
            std::memcpy(first + 24, p, 24);
            loadPair(prev, first);
        } else {
            loadPair(prev, p - 24);
        }
        each<3>([&](auto d) LANE_STEP { s[d] = bitXor(s[d], prev[d]); });
    }
    BYTE* q = out + 24 * i;
    storeHalf<4>(q, 0, s[0]);
    storeHalf<6>(q, 1, s[1]);
    storeHalf<4>(q + 24, 0, s[2]);
    storeHalf<6>(q + 24, 1, _mm_unpackhi_epi64(s[1], s[1]));
}

// A run: groups of four 128-bit blocks or two wide ones, then the rest.
template <int NB, bool Decrypt, bool Cbc>
KERNEL void runOf(const UINT32* w, int nr, const BYTE* in, BYTE* out, UINT32 blocks) {
    constexpr std::size_t widest = NB == 4 ? 4 : 2;
    Keys keys;
    prepareKeys<NB, Decrypt>(keys, w, nr);
    std::size_t i = 0;
    const std::size_t n = blocks;
    for (; n - i >= widest; i += widest) {
        if constexpr (NB == 6) {
            pairGroup<Decrypt, Cbc>(keys, nr, in, out, i);
        } else {
            group<NB, Decrypt, Cbc>(keys, nr, in, out, i, std::make_index_sequence<widest>());
        }
    }
    if constexpr (widest > 2) {
        if (n - i >= 2) {
            group<NB, Decrypt, Cbc>(keys, nr, in, out, i, std::make_index_sequence<2>());
            i += 2;
        }
    }
    if (i < n) group<NB, Decrypt, Cbc>(keys, nr, in, out, i, std::make_index_sequence<1>());
}

// The instances for 4, 6 and 8 columns, by nb / 2 - 2.
using Width = void (*)(const UINT32* w, int nr, const BYTE* in, BYTE* out, UINT32 blocks);

template <bool Decrypt, bool Cbc>
KERNEL void run(const UINT32* w, int nb, int nr, const BYTE* in, BYTE* out, UINT32 blocks) {
    constexpr Width kWidths[3] = {runOf<4, Decrypt, Cbc>, runOf<6, Decrypt, Cbc>, runOf<8, Decrypt, Cbc>};
    kWidths[nb / 2 - 2](w, nr, in, out, blocks);
}

// CBC encryption chains every block on the one before: one at a time.
template <int NB>
KERNEL void encryptCbcOf(const UINT32* w, int nr, const BYTE* in, BYTE* out, UINT32 blocks) {
    constexpr std::size_t bs = 4 * NB;
    Keys keys;
    prepareKeys<NB, false>(keys, w, nr);
    State<NB> chain = {};
    for (UINT32 b = 0; b < blocks; ++b, in += bs, out += bs) {
        State<NB> s;
        each<halves(NB)>([&](auto h) LANE_STEP {
            s[h] = bitXor(toNibbles(kTables.encIn, bitXor(loadHalf<NB>(in, h), chain[h])), keys.k[0][h]);
        });
        for (int r = 1; r < nr; ++r) middleRound<NB, false>(s, keys, r);
        finalRound<NB, false>(s, keys, nr);
        each<halves(NB)>([&](auto h) LANE_STEP { chain[h] = s[h]; });
        store<NB>(out, s);
    }
}

// 128-bit blocks, where the chain is what limits the speed: the next
// block's first state comes from the last inversion straight away, through
// the nibble tables of S(x), instead of from the stored ciphertext through
// a change of basis. What the chain adds to it (the next plaintext in
// nibbles, round key 0, the last round key in nibbles) is made aside.
template <>
KERNEL void encryptCbcOf<4>(const UINT32* w, int nr, const BYTE* in, BYTE* out, UINT32 blocks) {
    Keys keys;
    prepareKeys<4, false>(keys, w, nr);
    const V shiftRows = vec(kMoves[0][0].from[0][0]), unshift = vec(kMoves[0][1].from[0][0]);
    const V last = bitXor(loadHalf<4>(reinterpret_cast<const BYTE*>(w + 4 * nr), 0), _mm_set1_epi8(0x63));
    const V carry = bitXor(keys.k[0][0], toNibbles(kTables.encIn, last));
    V h = bitXor(toNibbles(kTables.encIn, loadHalf<4>(in, 0)), keys.k[0][0]);
    for (UINT32 b = 0; b < blocks; ++b, in += 16, out += 16) {
        for (int r = 1; r < nr; ++r) h = encryptRound<true>(h, keys.k[r][0]);
        const Inv x = invert(h);
        storeHalf<4>(out, 0, shuffle(result(kEncLast, x, keys.k[nr][0]), shiftRows));
        if (b + 1 == blocks) break;
        const V next = shuffle(bitXor(toNibbles(kTables.encIn, loadHalf<4>(in + 16, 0)), carry), unshift);
        h = shuffle(result(kEnc1, x, next), shiftRows);
    }
}

KERNEL void encryptCbc(const UINT32* w, int nb, int nr, const BYTE* in, BYTE* out, UINT32 blocks) {
    constexpr Width kWidths[3] = {encryptCbcOf<4>, encryptCbcOf<6>, encryptCbcOf<8>};
    kWidths[nb / 2 - 2](w, nr, in, out, blocks);
}

// ---- Key setup ----

// SubWord: the four bytes through the S-box in one register.
struct SubWord {
    KERNEL UINT32 operator()(UINT32 w) const {
        const V x = toNibbles(kTables.encIn, _mm_cvtsi32_si128(static_cast<int>(w)));
        const V s = bitXor(result(kEncLast, invert(x)), _mm_set1_epi8(0x63));
        return static_cast<UINT32>(_mm_cvtsi128_si32(s));
    }
};

KERNEL void expandKey(UINT32* w, const BYTE* key, int nk, int nb, int nr) {
    aes_schedule::expand(w, key, nk, nb, nr, SubWord());
}

}  // namespace

const aes_kernels::Kernels* aes_kernels::vpermKernels() {
    static const Kernels* const usable = []() -> const Kernels* {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("ssse3")) return nullptr;
        // The inverse schedule's InvMixColumns runs in SSE2 without a table.
        static const Kernels kernels = {
            "vperm",          true,       expandKey,       aes_schedule::invertSchedule, run<false, false>,
            run<true, false>, encryptCbc, run<true, true>, nullptr,                      nullptr,
        };
        return &kernels;
    }();
    return usable;
}
