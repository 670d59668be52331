// crypt.cpp - cipher handles: padded ECB over an AES object.
//
// Padding is PKCS#7 taken to the block length b: n bytes of plaintext are
// followed by p = b - (n mod b) bytes of value p, so 1 <= p <= b and the
// result is always a whole, non-empty number of blocks. Unpadding trusts
// only the last byte.
#include "crypt.h"

#include <cstring>

#include "AES.h"

namespace {

// Largest padded plaintext or ciphertext one call handles.
constexpr UINT32 kScratchSize = 4096;

PTR64 aes2handle(AES* aes) { return reinterpret_cast<PTR64>(aes); }
AES* handle2aes(PTR64 handle) { return reinterpret_cast<AES*>(handle); }
void destroyhandle(PTR64 handle) { delete handle2aes(handle); }

// Block length in bytes, or 0 while the cipher is unconfigured.
UINT32 blockLength(const AES* aes) {
    return aes->Blocklen == 16 || aes->Blocklen == 24 || aes->Blocklen == 32
               ? static_cast<UINT32>(aes->Blocklen)
               : 0;
}

// Copies the plaintext and appends the padding; returns the padded length.
UINT32 padding_add(BYTE* paddata, const BYTE* datain, UINT32 length, UINT32 blocklen) {
    UINT32 pad = blocklen - length % blocklen;
    if (length > 0) std::memcpy(paddata, datain, length);  // datain may be null then
    std::memset(paddata + length, static_cast<int>(pad), pad);
    return length + pad;
}

// Plaintext length of the decrypted blocks (length >= blocklen), or 0 when
// the last byte is not a pad length of 1 to b or the padding leaves nothing.
UINT32 padding_remove(const BYTE* paddata, UINT32 length, UINT32 blocklen) {
    UINT32 pad = paddata[length - 1];
    if (pad == 0 || pad > blocklen) return 0;
    return length - pad;
}

}  // namespace

PTR64 crypt_aes_create(INT32 keylength, INT32 blocklength) {
    AES* aes = new AES();  // a throwing constructor frees the object itself
    aes->SetParameters(keylength, blocklength);
    return aes2handle(aes);
}

void crypt_aes_destroy(PTR64 handle) {
    if (handle != 0) destroyhandle(handle);
}

void crypt_aes_setEncryptKey(PTR64 handle, const BYTE* key) { handle2aes(handle)->StartEncryption(key); }

void crypt_aes_setDecryptKey(PTR64 handle, const BYTE* key) { handle2aes(handle)->StartDecryption(key); }

INT32 crypt_aes_encrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length) {
    AES* aes = handle2aes(handle);
    UINT32 blocklen = blockLength(aes);
    // Bounding length first keeps the padded length from wrapping around.
    if (blocklen == 0 || length >= kScratchSize) return 0;
    if ((length / blocklen + 1) * blocklen > kScratchSize) return 0;
    BYTE paddata[kScratchSize];
    UINT32 padded = padding_add(paddata, datain, length, blocklen);
    aes->Encrypt(paddata, dataout, padded / blocklen, AES::ECB);
    return static_cast<INT32>(padded);
}

INT32 crypt_aes_decrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length) {
    AES* aes = handle2aes(handle);
    UINT32 blocklen = blockLength(aes);
    if (blocklen == 0 || length == 0 || length % blocklen != 0 || length > kScratchSize) return 0;
    BYTE paddata[kScratchSize];
    aes->Decrypt(datain, paddata, length / blocklen, AES::ECB);
    UINT32 datalen = padding_remove(paddata, length, blocklen);
    if (datalen == 0) return 0;
    std::memcpy(dataout, paddata, datalen);
    return static_cast<INT32>(datalen);
}
