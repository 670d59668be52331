// crypt.h - cipher handles with padding, always in ECB mode.
//
// A handle holds one AES object, keyed for one direction by the key setter
// called last. Each call pads or unpads in a 4096-byte scratch area of its
// own, so one keyed handle may serve several threads at once.
#pragma once

#include "serverlib.h"

extern "C" {
// Lengths in bits; unsupported ones give an unconfigured cipher on which
// every operation does nothing and encrypt/decrypt return 0.
SERVERLIB_API PTR64 crypt_aes_create(INT32 keylength, INT32 blocklength);
// A handle of 0 is ignored.
SERVERLIB_API void crypt_aes_destroy(PTR64 handle);
SERVERLIB_API void crypt_aes_setEncryptKey(PTR64 handle, const BYTE* key);
SERVERLIB_API void crypt_aes_setDecryptKey(PTR64 handle, const BYTE* key);
// Pads and encrypts; returns the ciphertext length, 0 when refused.
SERVERLIB_API INT32 crypt_aes_encrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length);
// Decrypts and unpads; returns the plaintext length, 0 for a bad padding or
// a refused length, in which case dataout is untouched.
SERVERLIB_API INT32 crypt_aes_decrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length);
}
