/* SPDX-License-Identifier: MIT */
// aes_schedule.h - FIPS-197 key expansion around a SubWord of the caller's,
// the equivalent inverse schedule, and the portable key setup that the
// implementations without AES instructions share (aes_schedule.cpp).
//
// Internal to the library (never installed). Each implementation brings
// the SubWord its instructions do best; the rest of the expansion is this
// one loop. No step branches on or indexes by a key byte: the branches and
// the round constant depend only on word counts.
#pragma once

#include <cstring>
#include <utility>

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

// The last step of every inverse schedule: round keys 0 .. nr of nb words
// in reverse order, so decryption runs them from the first.
inline void reverseRoundKeys(UINT32* w, int nb, int nr) {
    for (int r = 0; r < nr / 2; ++r)
        for (int c = 0; c < nb; ++c) std::swap(w[r * nb + c], w[(nr - r) * nb + c]);
}

// Without AES instructions: the expansion with the S-box circuit as
// SubWord, and the inverse schedule with InvMixColumns in SSE2 registers.
// Neither uses a table.
void expandKey(UINT32* w, const BYTE* key, int nk, int nb, int nr);
void invertSchedule(UINT32* w, int nb, int nr);

}  // namespace aes_schedule
