/* SPDX-License-Identifier: MIT */
// AES.h - Rijndael with 128/192/256-bit keys and blocks, chosen independently.
//
// With a 128-bit block this is AES (FIPS-197). Blocks and keys use the
// FIPS-197 byte order and need no alignment. The process-wide tables are
// computed by the first constructed object and only read afterwards; first
// constructions on several threads at once are safe. One keyed object may
// serve several threads; SetParameters and the key setters must not
// overlap any other use of the same object.
//
// Timing: constant-time on every CPU, key setup included (serverlib.h,
// section 7). Which implementation runs is chosen once, from the CPU, at
// the first construction (aes_dispatch.cpp); all give the same bytes.
#pragma once

#include "serverlib.h"

// The cipher for one key and block length, keyed for one direction at a time.
class SERVERLIB_API AES {
public:
    // How Encrypt and Decrypt chain blocks.
    enum BlockMode { ECB = 0, CBC = 1 };

    int Blocklen;  // block length in bytes: 16, 24 or 32; 0 until first configured

    // Builds the shared tables on first use; throws the constant text
    // "Tables failed to initialize" if they cannot be built, and the next
    // construction tries again. The new object is unconfigured.
    AES();

    // Lengths in bits: 128, 192 or 256 each. Anything else leaves the
    // object unconfigured (Blocklen keeps its last value), and every later
    // operation, the key setters included, does nothing. After a change of
    // lengths a key must be set again.
    void SetParameters(int keylength, int blocklength);
    // Keys the object for encryption with `key`, keylength / 8 bytes; the
    // schedule replaces the one set before, so an object serves one direction.
    void StartEncryption(const BYTE* key);
    // Keys the object for decryption, as StartEncryption does for encryption.
    void StartDecryption(const BYTE* key);

    // In place allowed: datain may equal dataout.
    void EncryptBlock(const BYTE* datain, BYTE* dataout);
    // The inverse of EncryptBlock, under a decryption key.
    void DecryptBlock(const BYTE* datain, BYTE* dataout);

    // Runs of whole blocks; CBC uses a zero IV and starts afresh each call.
    // In place allowed except for CBC decryption, which requires dataout not
    // to overlap datain. numBlocks 0 writes nothing whatever mode holds; any
    // other mode than ECB or CBC is a programming error (an assertion).
    void Encrypt(const BYTE* datain, BYTE* dataout, UINT32 numBlocks, BlockMode mode);
    // The inverse of Encrypt, under a decryption key and the same rules.
    void Decrypt(const BYTE* datain, BYTE* dataout, UINT32 numBlocks, BlockMode mode);

    // The schedule set last and its shape, for the library's own cipher
    // handles; null while unconfigured. Not exported: hosts cannot call it.
    __attribute__((visibility("hidden"))) const UINT32* Schedule(int* nb, int* nr) const;

private:
    int Nb;         // block length in words
    int Nk;         // key length in words
    int Nr;         // rounds
    UINT32 W[120];  // (Nr + 1) round keys of Nb words: the schedule set last

    // Private, so kept out of the exported interface of the class.
    __attribute__((visibility("hidden"))) void KeyExpansion(const BYTE* key);
    // Encrypt or Decrypt, on the implementation chosen for this CPU.
    __attribute__((visibility("hidden"))) void RunBlocks(bool decrypt, const BYTE* datain, BYTE* dataout,
                                                         UINT32 numBlocks, BlockMode mode);
};
