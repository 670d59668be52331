/* SPDX-License-Identifier: MIT */
// crypt.h - cipher handles with padding, always in ECB mode.
//
// A handle holds one AES object, keyed for one direction by the key setter
// called last; until a key is set, encryption and decryption refuse. Each
// call pads or deciphers in scratch space of its own, so one keyed handle
// may serve several threads at once.
//
// Padded form for a block length of b bytes: the n plaintext bytes, then
// p = b - (n mod b) bytes of value p (1 <= p <= b), enciphered block by
// block. For 16-byte blocks this is PKCS#7. A rejected call returns 0 and
// changes no byte of dataout.
//
// Side channels: the cipher is constant-time on every CPU (no memory index
// or branch depends on key or data; see AES.h). Decryption deciphers every
// block, checks the pad with masks and selects the plaintext into dataout
// over the longest plaintext the length allows: the padding shows only in
// the returned length.
#pragma once

#include "serverlib.h"  // declares the crypt_aes_ operations
