// SPDX-License-Identifier: MIT
// crypt.cpp - cipher handles: padded ECB over an AES object, as serverlib.h
// (section 7) states them.
//
// Decryption keeps the timing promise by deciphering every block into
// scratch space, checking the pad with masks and selecting the result into
// dataout over the longest plaintext the length allows.
#include "crypt.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "AES.h"
#include "aes_dispatch.h"
#include "internal.h"
#include "masks.h"

namespace {

// Largest padded plaintext or ciphertext one call handles.
constexpr UINT32 kScratchSize = CRYPT_AES_MAX_PADDED;

// The direction a handle was keyed for last; it refuses the other one.
enum class Direction { None, Encrypt, Decrypt };

// What a handle points to: the cipher object first, so the handle holds
// its address, and the direction of its key. Where the active
// implementation has a form of the round keys of its own (bit planes, on
// the bitsliced code, whose conversion is a good part of a voice frame's
// cost), the handle converts them once, at key setup, and uses them while
// that implementation stays the active one.
struct Cipher {
    AES aes;
    Direction keyed = Direction::None;
    const aes_kernels::Kernels* preparedBy = nullptr;  // null: `prepared` holds nothing
    aes_kernels::PreparedKeys prepared;
};

// The object's schedule in the active implementation's own form, if it has one.
void prepareKeys(Cipher* cipher) {
    const aes_kernels::Kernels& active = aes_kernels::active();
    int nb = 0, nr = 0;
    const UINT32* w = cipher->aes.Schedule(&nb, &nr);
    cipher->preparedBy = w != nullptr && active.prepareKeys != nullptr ? &active : nullptr;
    if (cipher->preparedBy != nullptr) active.prepareKeys(cipher->prepared, w, nb, nr);
}

// ECB through the prepared keys while their implementation is still the
// active one, else through the AES object: the same bytes either way.
void runEcb(Cipher* cipher, bool decrypt, const BYTE* in, BYTE* out, UINT32 blocks) {
    if (cipher->preparedBy != nullptr && cipher->preparedBy == &aes_kernels::active()) {
        cipher->preparedBy->runPrepared(cipher->prepared, decrypt, in, out, blocks);
    } else if (decrypt) {
        cipher->aes.Decrypt(in, out, blocks, AES::ECB);
    } else {
        cipher->aes.Encrypt(in, out, blocks, AES::ECB);
    }
}

// Block length in bytes, or 0 while the cipher is unconfigured or has no
// key for `wanted`.
UINT32 blockLength(const Cipher* cipher, Direction wanted) {
    const int b = cipher->aes.Blocklen;
    return cipher->keyed == wanted && (b == 16 || b == 24 || b == 32) ? static_cast<UINT32>(b) : 0;
}

// The n plaintext bytes and their padding up to `total`, into `padded`.
void padding_add(BYTE* padded, const BYTE* data, UINT32 n, UINT32 total) {
    if (n > 0) std::memcpy(padded, data, n);  // data may be null then
    std::memset(padded + n, static_cast<int>(total - n), total - n);
}

// Plaintext length of `length` deciphered bytes, or 0 when the last byte is
// not a pad length of 1 to b or leaves no plaintext.
UINT32 padding_remove(const BYTE* plain, UINT32 length, UINT32 blocklen) {
    const UINT32 pad = plain[length - 1];
    const UINT32 ok = maskBelow(0, pad) & maskBelow(pad, blocklen + 1) & maskBelow(pad, length);
    return (length - pad) & ok;
}

// The 16 bytes at `at`: out takes plain's byte where `take` has ones and
// keeps its own elsewhere. Both are read and out is stored either way.
void selectChunk(BYTE* out, const BYTE* plain, UINT32 at, __m128i take) {
    __m128i* o = reinterpret_cast<__m128i*>(out + at);
    const __m128i old = _mm_loadu_si128(o);
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plain + at));
    _mm_storeu_si128(o, _mm_xor_si128(old, _mm_and_si128(_mm_xor_si128(old, p), take)));
}

// Ones in the bytes of the chunk at `at` whose index is below kept (given
// in eight 16-bit copies; indices stay below 2^15).
__m128i below(UINT32 at, __m128i kept) {
    const __m128i first = _mm_set1_epi16(static_cast<short>(at));
    const __m128i lo = _mm_add_epi16(first, _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
    const __m128i hi = _mm_add_epi16(first, _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15));
    return _mm_packs_epi16(_mm_cmplt_epi16(lo, kept), _mm_cmplt_epi16(hi, kept));
}

// selectPlaintext for 16-byte blocks and length >= 32, the common case,
// without loads that straddle two of the cipher's stores (which wait for
// both to reach the cache): the last 15 bytes come from the aligned last
// block shifted by one byte, and dataout's are read before anything is
// stored. The final store overlaps the one before it in one byte, which
// both set to the same value.
void selectAfterBlocks(BYTE* out, const BYTE* plain, UINT32 length, __m128i any, __m128i limit) {
    const UINT32 last = length - 16;
    __m128i* tail = reinterpret_cast<__m128i*>(out + last - 1);
    const __m128i oldTail = _mm_loadu_si128(tail);
    for (UINT32 at = 0; at < last; at += 16) selectChunk(out, plain, at, any);
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plain + last - 16));
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plain + last));
    const __m128i p = _mm_or_si128(_mm_slli_si128(block, 1), _mm_srli_si128(before, 15));
    const __m128i take = below(last - 1, limit);
    _mm_storeu_si128(tail, _mm_xor_si128(oldTail, _mm_and_si128(_mm_xor_si128(oldTail, p), take)));
}

// out[i] = plain[i] for i < kept and unchanged for kept <= i < length - 1,
// where kept is 0 or at least length - blocklen: every byte is read and
// stored back whatever kept is. The whole blocks before the last are all
// plaintext or all kept, so one mask serves them; the last block's bytes
// are chosen one by one.
void selectPlaintext(BYTE* out, const BYTE* plain, UINT32 length, UINT32 blocklen, UINT32 kept) {
    const UINT32 n = length - 1;
    const __m128i limit = _mm_set1_epi16(static_cast<short>(kept));
    if (n < 16) {
        // Through a local block, so nothing beyond n is touched.
        BYTE o[16] = {}, p[16] = {};
        std::memcpy(o, out, n);
        std::memcpy(p, plain, n);
        selectChunk(o, p, 0, below(0, limit));
        std::memcpy(out, o, n);
        return;
    }
    const __m128i any = _mm_set1_epi32(static_cast<int>(maskBelow(0, kept)));
    if (blocklen == 16) {
        selectAfterBlocks(out, plain, length, any, limit);
        return;
    }
    UINT32 at = 0;
    for (; at + 16 <= length - blocklen; at += 16) selectChunk(out, plain, at, any);
    // The last chunk ends at n and may overlap the one before it, whose
    // bytes it selects again to the same values.
    for (; at < n; at += 16) {
        const UINT32 from = std::min(at, n - 16);
        selectChunk(out, plain, from, below(from, limit));
    }
}

}  // namespace

PTR64 crypt_aes_create(INT32 keylength, INT32 blocklength) {
    // A throwing constructor (the table text) frees the record itself.
    Cipher* cipher = new (std::nothrow) Cipher();
    if (cipher == nullptr) return 0;
    cipher->aes.SetParameters(keylength, blocklength);
    return handleOf(cipher);
}

void crypt_aes_destroy(PTR64 handle) {
    delete record<Cipher>(handle);
}

void crypt_aes_setEncryptKey(PTR64 handle, const BYTE* key) {
    Cipher* cipher = record<Cipher>(handle);
    cipher->aes.StartEncryption(key);
    prepareKeys(cipher);
    cipher->keyed = Direction::Encrypt;
}

void crypt_aes_setDecryptKey(PTR64 handle, const BYTE* key) {
    Cipher* cipher = record<Cipher>(handle);
    cipher->aes.StartDecryption(key);
    prepareKeys(cipher);
    cipher->keyed = Direction::Decrypt;
}

// The padded plaintext is built in scratch space and enciphered in one run:
// for a voice frame a second call into the cipher costs more than the copy.
INT32 crypt_aes_encrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length) {
    Cipher* cipher = record<Cipher>(handle);
    UINT32 blocklen = blockLength(cipher, Direction::Encrypt);
    // Bounding length first keeps the padded length from wrapping around.
    if (blocklen == 0 || length >= kScratchSize) return 0;
    const UINT32 blocks = length / blocklen + 1, total = blocks * blocklen;
    if (total > kScratchSize) return 0;
    BYTE padded[kScratchSize];
    padding_add(padded, datain, length, total);
    runEcb(cipher, false, padded, dataout, blocks);
    return static_cast<INT32>(total);
}

// Deciphers into scratch space, so dataout keeps its bytes on a refusal;
// the longest plaintext, length - 1 bytes, is what dataout has room for.
INT32 crypt_aes_decrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length) {
    Cipher* cipher = record<Cipher>(handle);
    UINT32 blocklen = blockLength(cipher, Direction::Decrypt);
    if (blocklen == 0 || length == 0 || length > kScratchSize) return 0;
    const UINT32 blocks = length / blocklen;
    if (blocks * blocklen != length) return 0;
    BYTE plain[kScratchSize];
    runEcb(cipher, true, datain, plain, blocks);
    const UINT32 kept = padding_remove(plain, length, blocklen);
    selectPlaintext(dataout, plain, length, blocklen, kept);
    return static_cast<INT32>(kept);
}
