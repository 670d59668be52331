// crypt.h - cipher handles with padding, always in ECB mode.
//
// A handle holds one AES object, keyed for one direction by the key setter
// called last; until a key is set, encryption and decryption refuse. Each
// call pads or unpads its last block in scratch space of its own, so one
// keyed handle may serve several threads at once.
//
// Padded form for a block length of b bytes: the n plaintext bytes, then
// p = b - (n mod b) bytes of value p (1 <= p <= b), enciphered block by
// block. For 16-byte blocks this is PKCS#7. A rejected call returns 0 and
// writes nothing.
//
// Side channels: on a CPU with AES instructions the cipher is constant-time
// (no memory index or branch depends on key or data); without them it runs
// on look-up tables indexed by secret bytes, which leak through the cache
// to code sharing the core (see AES.h). The padding check branches on the
// last decrypted byte.
#pragma once

#include "serverlib.h"

extern "C" {
// Lengths in bits; unsupported ones give an unconfigured cipher on which
// every operation does nothing and encrypt/decrypt return 0. Returns 0 when
// memory runs out.
SERVERLIB_API PTR64 crypt_aes_create(INT32 keylength, INT32 blocklength);
// A handle of 0 is ignored.
SERVERLIB_API void crypt_aes_destroy(PTR64 handle);
SERVERLIB_API void crypt_aes_setEncryptKey(PTR64 handle, const BYTE* key);
SERVERLIB_API void crypt_aes_setDecryptKey(PTR64 handle, const BYTE* key);
// Pads and encrypts; returns the ciphertext length, a whole number of
// blocks. Refused when the padded length would exceed 4096 bytes (4095
// plaintext bytes for 16- and 32-byte blocks, 4079 for 24) or the cipher is
// unconfigured or was never given a key. dataout needs room for the padded
// length; datain may equal dataout.
SERVERLIB_API INT32 crypt_aes_encrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length);
// Decrypts and unpads; returns the plaintext length, 0 for a bad padding
// (last byte 0 or above the block length, or no plaintext left), a refused
// length (0, not whole blocks, over 4096) or a cipher never given a key, in
// which case dataout is untouched. Only the last pad byte is examined.
// dataout needs room for length - 1 bytes; datain may equal dataout.
SERVERLIB_API INT32 crypt_aes_decrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length);
}
