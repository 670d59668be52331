// crypt.cpp - cipher handles: padded ECB over an AES object.
//
// Padding is PKCS#7 taken to the block length b: n bytes of plaintext are
// followed by p = b - (n mod b) bytes of value p, so 1 <= p <= b and the
// result is always a whole, non-empty number of blocks. Unpadding trusts
// only the last byte.
#include "crypt.h"

#include <cstring>
#include <new>

#include "AES.h"

namespace {

// Largest padded plaintext or ciphertext one call handles.
constexpr UINT32 kScratchSize = CRYPT_AES_MAX_PADDED;
constexpr UINT32 kLargestBlock = CRYPT_AES_MAX_BLOCK;

// What a handle points to: the cipher object first, so the handle holds
// its address, and whether a key was ever set.
struct Cipher {
    AES aes;
    bool keyed = false;
};

PTR64 cipher2handle(Cipher* cipher) { return reinterpret_cast<PTR64>(cipher); }
Cipher* handle2cipher(PTR64 handle) { return reinterpret_cast<Cipher*>(handle); }
void destroyhandle(PTR64 handle) { delete handle2cipher(handle); }

// Block length in bytes, or 0 while the cipher is unconfigured or has no key.
UINT32 blockLength(const Cipher* cipher) {
    const int b = cipher->aes.Blocklen;
    return cipher->keyed && (b == 16 || b == 24 || b == 32) ? static_cast<UINT32>(b) : 0;
}

// The last n < blocklen bytes and the padding, one block.
void padding_add(BYTE* block, const BYTE* tail, UINT32 n, UINT32 blocklen) {
    UINT32 pad = blocklen - n;
    if (n > 0) std::memcpy(block, tail, n);  // tail may be null then
    std::memset(block + n, static_cast<int>(pad), pad);
}

// Plaintext bytes in the decrypted last block, or -1 when its last byte is
// not a pad length of 1 to b.
int padding_remove(const BYTE* block, UINT32 blocklen) {
    UINT32 pad = block[blocklen - 1];
    if (pad == 0 || pad > blocklen) return -1;
    return static_cast<int>(blocklen - pad);
}

}  // namespace

PTR64 crypt_aes_create(INT32 keylength, INT32 blocklength) {
    // A throwing constructor (the table text) frees the record itself.
    Cipher* cipher = new (std::nothrow) Cipher();
    if (cipher == nullptr) return 0;
    cipher->aes.SetParameters(keylength, blocklength);
    return cipher2handle(cipher);
}

void crypt_aes_destroy(PTR64 handle) {
    if (handle != 0) destroyhandle(handle);
}

void crypt_aes_setEncryptKey(PTR64 handle, const BYTE* key) {
    Cipher* cipher = handle2cipher(handle);
    cipher->aes.StartEncryption(key);
    cipher->keyed = true;
}

void crypt_aes_setDecryptKey(PTR64 handle, const BYTE* key) {
    Cipher* cipher = handle2cipher(handle);
    cipher->aes.StartDecryption(key);
    cipher->keyed = true;
}

// The whole blocks go straight from datain to dataout; only the last,
// padded one is built apart.
INT32 crypt_aes_encrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length) {
    Cipher* cipher = handle2cipher(handle);
    UINT32 blocklen = blockLength(cipher);
    // Bounding length first keeps the padded length from wrapping around.
    if (blocklen == 0 || length >= kScratchSize) return 0;
    if ((length / blocklen + 1) * blocklen > kScratchSize) return 0;
    const UINT32 whole = length / blocklen;
    const UINT32 at = whole * blocklen;
    BYTE last[kLargestBlock];
    padding_add(last, length > at ? datain + at : nullptr, length - at, blocklen);
    cipher->aes.Encrypt(datain, dataout, whole, AES::ECB);
    cipher->aes.Encrypt(last, dataout + at, 1, AES::ECB);
    return static_cast<INT32>(at + blocklen);
}

// The last block is decrypted first, so a bad padding is refused before
// anything is written; then the rest goes straight to dataout.
INT32 crypt_aes_decrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length) {
    Cipher* cipher = handle2cipher(handle);
    UINT32 blocklen = blockLength(cipher);
    if (blocklen == 0 || length == 0 || length % blocklen != 0 || length > kScratchSize) return 0;
    const UINT32 at = length - blocklen;
    BYTE last[kLargestBlock];
    cipher->aes.Decrypt(datain + at, last, 1, AES::ECB);
    const int kept = padding_remove(last, blocklen);
    if (kept < 0 || at + static_cast<UINT32>(kept) == 0) return 0;
    cipher->aes.Decrypt(datain, dataout, at / blocklen, AES::ECB);
    std::memcpy(dataout + at, last, static_cast<std::size_t>(kept));
    return static_cast<INT32>(at + static_cast<UINT32>(kept));
}
