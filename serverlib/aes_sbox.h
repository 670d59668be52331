/* SPDX-License-Identifier: MIT */
// aes_sbox.h - the Rijndael S-box as a logic circuit, with no table.
//
// Internal to the library (never installed). The circuit works on bit
// planes: word i holds bit i (0 = least significant) of as many bytes as
// the word has bit positions, so one pass substitutes all of them and no
// memory is addressed by a byte value. It is Boyar and Peralta's circuit
// of 113 gates (32 AND, 81 XOR, 4 XNOR): a linear map into a tower field,
// the inversion there, a linear map back that folds in the affine step.
// The inverse S-box reuses it: inverse(y) = L(S(L(y) ^ 0x05)) ^ 0x05, where
// L is the linear part of the inverse affine map and 0x05 = L(0x63), since
// S(x) = A(x^-1) ^ 0x63.
#pragma once

#include "serverlib.h"

namespace aes_sbox {

// SubBytes on every bit position of the eight planes, less the constant:
// each byte comes out as S(x) ^ 0x63. Positions that hold no byte come out
// as garbage, never as a fault.
template <class W>
[[gnu::always_inline]] inline void subBytesLessConstant(W (&b)[8]) {
    // The circuit numbers bits from the most significant one.
    const W U0 = b[7], U1 = b[6], U2 = b[5], U3 = b[4], U4 = b[3], U5 = b[2], U6 = b[1], U7 = b[0];

    const W T1 = U0 ^ U3, T2 = U0 ^ U5, T3 = U0 ^ U6, T4 = U3 ^ U5, T5 = U4 ^ U6;
    const W T6 = T1 ^ T5, T7 = U1 ^ U2, T8 = U7 ^ T6, T9 = U7 ^ T7, T10 = T6 ^ T7;
    const W T11 = U1 ^ U5, T12 = U2 ^ U5, T13 = T3 ^ T4, T14 = T6 ^ T11, T15 = T5 ^ T11;
    const W T16 = T5 ^ T12, T17 = T9 ^ T16, T18 = U3 ^ U7, T19 = T7 ^ T18, T20 = T1 ^ T19;
    const W T21 = U6 ^ U7, T22 = T7 ^ T21, T23 = T2 ^ T22, T24 = T2 ^ T10, T25 = T20 ^ T17;
    const W T26 = T3 ^ T16, T27 = T1 ^ T12;

    const W M1 = T13 & T6, M2 = T23 & T8, M3 = T14 ^ M1, M4 = T19 & U7, M5 = M4 ^ M1;
    const W M6 = T3 & T16, M7 = T22 & T9, M8 = T26 ^ M6, M9 = T20 & T17, M10 = M9 ^ M6;
    const W M11 = T1 & T15, M12 = T4 & T27, M13 = M12 ^ M11, M14 = T2 & T10, M15 = M14 ^ M11;
    const W M16 = M3 ^ M2, M17 = M5 ^ T24, M18 = M8 ^ M7, M19 = M10 ^ M15, M20 = M16 ^ M13;
    const W M21 = M17 ^ M15, M22 = M18 ^ M13, M23 = M19 ^ T25, M24 = M22 ^ M23, M25 = M22 & M20;
    const W M26 = M21 ^ M25, M27 = M20 ^ M21, M28 = M23 ^ M25, M29 = M28 & M27, M30 = M26 & M24;
    const W M31 = M20 & M23, M32 = M27 & M31, M33 = M27 ^ M25, M34 = M21 & M22, M35 = M24 & M34;
    const W M36 = M24 ^ M25, M37 = M21 ^ M29, M38 = M32 ^ M33, M39 = M23 ^ M30, M40 = M35 ^ M36;
    const W M41 = M38 ^ M40, M42 = M37 ^ M39, M43 = M37 ^ M38, M44 = M39 ^ M40, M45 = M42 ^ M41;
    const W M46 = M44 & T6, M47 = M40 & T8, M48 = M39 & U7, M49 = M43 & T16, M50 = M38 & T9;
    const W M51 = M37 & T17, M52 = M42 & T15, M53 = M45 & T27, M54 = M41 & T10, M55 = M44 & T13;
    const W M56 = M40 & T23, M57 = M39 & T19, M58 = M43 & T3, M59 = M38 & T22, M60 = M37 & T20;
    const W M61 = M42 & T1, M62 = M45 & T4, M63 = M41 & T2;

    const W L0 = M61 ^ M62, L1 = M50 ^ M56, L2 = M46 ^ M48, L3 = M47 ^ M55, L4 = M54 ^ M58;
    const W L5 = M49 ^ M61, L6 = M62 ^ L5, L7 = M46 ^ L3, L8 = M51 ^ M59, L9 = M52 ^ M53;
    const W L10 = M53 ^ L4, L11 = M60 ^ L2, L12 = M48 ^ M51, L13 = M50 ^ L0, L14 = M52 ^ M61;
    const W L15 = M55 ^ L1, L16 = M56 ^ L0, L17 = M57 ^ L1, L18 = M58 ^ L8, L19 = M63 ^ L4;
    const W L20 = L0 ^ L1, L21 = L1 ^ L7, L22 = L3 ^ L12, L23 = L18 ^ L2, L24 = L15 ^ L9;
    const W L25 = L6 ^ L10, L26 = L7 ^ L9, L27 = L8 ^ L10, L28 = L11 ^ L14, L29 = L11 ^ L17;

    b[7] = L6 ^ L24;
    b[6] = L16 ^ L26;
    b[5] = L19 ^ L28;
    b[4] = L6 ^ L21;
    b[3] = L20 ^ L22;
    b[2] = L25 ^ L29;
    b[1] = L13 ^ L27;
    b[0] = L6 ^ L23;
}

// SubBytes on every bit position of the eight planes.
template <class W>
[[gnu::always_inline]] inline void subBytes(W (&b)[8]) {
    subBytesLessConstant(b);
    b[6] = ~b[6];  // ^ 0x63
    b[5] = ~b[5];
    b[1] = ~b[1];
    b[0] = ~b[0];
}

// The linear part of the inverse affine map: bit i of the result is the sum
// of bits i+2, i+5 and i+7 (mod 8). Bits i+2 and i+5 are three apart, so
// the eight pair sums q_j = x_j + x_(j+3) serve all eight bits: 16 XORs
// where a sum per bit would take 24.
template <class W>
[[gnu::always_inline]] inline void inverseLinear(W (&b)[8]) {
    const W x0 = b[0], x1 = b[1], x2 = b[2], x3 = b[3], x4 = b[4], x5 = b[5], x6 = b[6], x7 = b[7];
    const W q0 = x0 ^ x3, q1 = x1 ^ x4, q2 = x2 ^ x5, q3 = x3 ^ x6, q4 = x4 ^ x7, q5 = x5 ^ x0, q6 = x6 ^ x1,
            q7 = x7 ^ x2;
    b[0] = q2 ^ x7;
    b[1] = q3 ^ x0;
    b[2] = q4 ^ x1;
    b[3] = q5 ^ x2;
    b[4] = q6 ^ x3;
    b[5] = q7 ^ x4;
    b[6] = q0 ^ x5;
    b[7] = q1 ^ x6;
}

// InvSubBytes on every bit position of the eight planes. The closing
// ^ 0x05 cancels the S-box's 0x63, as L(0x63) = 0x05, so neither is done.
template <class W>
[[gnu::always_inline]] inline void invSubBytes(W (&b)[8]) {
    inverseLinear(b);
    b[0] = ~b[0];  // ^ 0x05
    b[2] = ~b[2];
    subBytesLessConstant(b);
    inverseLinear(b);
}

// SubWord of the key expansion: the four bytes of w through the S-box. Bit
// i of every byte is gathered into one word (at bits 0, 8, 16, 24), so the
// circuit runs once for all four.
// Written out rather than looped, so that the planes stay in registers.
inline UINT32 subWord(UINT32 w) {
    constexpr UINT32 kLow = 0x01010101u;
    UINT32 b[8] = {w & kLow,        (w >> 1) & kLow, (w >> 2) & kLow, (w >> 3) & kLow,
                   (w >> 4) & kLow, (w >> 5) & kLow, (w >> 6) & kLow, (w >> 7) & kLow};
    subBytes(b);
    return (b[0] & kLow) | (b[1] & kLow) << 1 | (b[2] & kLow) << 2 | (b[3] & kLow) << 3 | (b[4] & kLow) << 4 |
           (b[5] & kLow) << 5 | (b[6] & kLow) << 6 | (b[7] & kLow) << 7;
}

}  // namespace aes_sbox
