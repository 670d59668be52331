/* SPDX-License-Identifier: MIT */
// aes_schedule.h - FIPS-197 key expansion around a SubWord of the caller's.
//
// Internal to the library (never installed). Each implementation brings
// the SubWord its instructions do best; the rest of the expansion is this
// one loop. No step branches on or indexes by a key byte: the branches and
// the round constant depend only on word counts.
#pragma once

#include <cstring>

#include "serverlib.h"

namespace aes_schedule {

// The round constant after `rcon`: multiplication by x in GF(2^8).
inline UINT32 nextRcon(UINT32 rcon) { return ((rcon << 1) ^ (-(rcon >> 7) & 0x1B)) & 0xFF; }

// RotWord on a little-endian word.
inline UINT32 rotWord(UINT32 w) { return (w >> 8) | (w << 24); }

// The (nr + 1) * nb words of the encryption schedule from nk key words.
// Every nk-th word takes RotWord, SubWord and a round constant, and 256-bit
// keys add a SubWord halfway through each group. The loop walks whole
// groups, which spares a division by nk per word.
template <class SubWord>
[[gnu::always_inline]] inline void expand(UINT32* w, const BYTE* key, int nk, int nb, int nr,
                                          SubWord subWord) {
    std::memcpy(w, key, 4 * static_cast<std::size_t>(nk));
    const int total = (nr + 1) * nb;
    UINT32 rcon = 1;
    for (int i = nk; i < total; i += nk) {
        w[i] = w[i - nk] ^ subWord(rotWord(w[i - 1])) ^ rcon;
        rcon = nextRcon(rcon);
        for (int j = 1; j < nk && i + j < total; ++j) {
            UINT32 t = w[i + j - 1];
            if (nk > 6 && j == 4) t = subWord(t);
            w[i + j] = w[i + j - nk] ^ t;
        }
    }
}

}  // namespace aes_schedule
