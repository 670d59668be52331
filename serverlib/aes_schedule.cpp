// SPDX-License-Identifier: MIT
// aes_schedule.cpp - key setup without AES instructions, shared by the
// bitsliced, byte-shuffle and round-table implementations: the expansion
// with the S-box circuit as SubWord, and the equivalent inverse schedule
// (InvMixColumns on round keys 1 .. nr-1, then the round keys reversed).
// No address depends on a key byte.
#include "aes_schedule.h"

#include "aes_sbox.h"

namespace {

UINT32 rotr(UINT32 x, int n) { return (x >> n) | (x << (32 - n)); }

// Doubling of the four bytes of a word at once, without a branch.
UINT32 xtimeWord(UINT32 w) { return ((w & 0x7F7F7F7Fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1B); }

// InvMixColumns of one column, on the whole word. Rotating right by 8 bits
// puts row r + 1 in row r. MixColumns gives row r 2 a_r + 3 a_(r+1) +
// a_(r+2) + a_(r+3) = a_r + 2 t_r + u_r, where t_r = a_r + a_(r+1) and u_r
// is the sum of all four; InvMixColumns is MixColumns after a_r += 4 (a_r +
// a_(r+2)). No step branches on or indexes by a round-key byte.
UINT32 invMixColumn(UINT32 w) {
    const UINT32 a = w ^ xtimeWord(xtimeWord(w ^ rotr(w, 16)));
    const UINT32 t = a ^ rotr(a, 8);
    return a ^ xtimeWord(t) ^ t ^ rotr(t, 16);
}

typedef UINT32 Words __attribute__((vector_size(16)));
typedef BYTE Octets __attribute__((vector_size(16)));
typedef signed char SignedOctets __attribute__((vector_size(16)));

// invMixColumn on four words at once, in an SSE2 register.
Words invMixColumns4(Words w) {
    // Doubling of every byte: a byte add for the shift, a signed compare
    // for the top bit that selects 0x1B.
    auto xtime = [](Words v) {
        const Octets b = reinterpret_cast<Octets>(v);
        const Octets top = reinterpret_cast<Octets>(reinterpret_cast<SignedOctets>(b) < 0);
        return reinterpret_cast<Words>((b + b) ^ (top & 0x1B));
    };
    auto rotate = [](Words v, int n) { return (v >> n) | (v << (32 - n)); };
    const Words a = w ^ xtime(xtime(w ^ rotate(w, 16)));
    const Words t = a ^ rotate(a, 8);
    return a ^ xtime(t) ^ t ^ rotate(t, 16);
}

}  // namespace

void aes_schedule::expandKey(UINT32* w, const BYTE* key, int nk, int nb, int nr) {
    expand(w, key, nk, nb, nr, aes_sbox::subWord);
}

void aes_schedule::invertSchedule(UINT32* w, int nb, int nr) {
    int i = nb;
    for (; i + 4 <= nr * nb; i += 4) {
        Words v;
        std::memcpy(&v, w + i, sizeof v);
        v = invMixColumns4(v);
        std::memcpy(w + i, &v, sizeof v);
    }
    for (; i < nr * nb; ++i) w[i] = invMixColumn(w[i]);
    reverseRoundKeys(w, nb, nr);
}
