// SPDX-License-Identifier: MIT
// package.cpp - the package record and its accessors.
#include "package.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "crypt.h"
#include "internal.h"
#include "masks.h"

// Buffers come from the non-throwing allocator: a failure must reach the
// pool as a record it can delete, not as an exception into a C caller.
// They are zeroed once here; the pool only grows, so reuse never pays it.
Package::Package(int size, int listnum) noexcept
    : data(new (std::nothrow) BYTE[size]()),
      encrypted(new (std::nothrow) BYTE[package_encryptedRoom(static_cast<UINT32>(size))]()),
      msg(nullptr),
      is_encrypted(false),
      audio(nullptr),
      header(nullptr),
      allocated(static_cast<UINT32>(size)),
      next(nullptr),
      list(static_cast<UINT32>(listnum)),
      plain_length(PACKAGE_NO_PLAIN) {
    if (data == nullptr || encrypted == nullptr) {
        delete[] data;
        delete[] encrypted;
        data = nullptr;
        encrypted = nullptr;
        return;
    }
    msg = data + PACKAGE_HEADER_SIZE;
    audio = reinterpret_cast<AudioPackage*>(msg);
    header = reinterpret_cast<PackageHeader*>(data);
}

Package::~Package() {
    delete[] data;
    delete[] encrypted;
}

namespace {

// Null unless the package has the pointer the operation relies on.
Package* withHeader(PTR64 p) {
    Package* pk = record<Package>(p);
    return pk != nullptr && pk->header != nullptr ? pk : nullptr;
}

Package* withAudio(PTR64 p) {
    Package* pk = record<Package>(p);
    return pk != nullptr && pk->audio != nullptr ? pk : nullptr;
}

// Frame fields sit at odd offsets, so they are moved bytewise.
UINT32 load16(const BYTE* at) {
    UINT16 v;
    memcpy(&v, at, sizeof v);
    return v;
}

UINT32 load32(const BYTE* at) {
    UINT32 v;
    memcpy(&v, at, sizeof v);
    return v;
}

void store16(BYTE* at, UINT32 v) {
    UINT16 low = static_cast<UINT16>(v);
    memcpy(at, &low, sizeof low);
}

void store32(BYTE* at, UINT32 v) { memcpy(at, &v, sizeof v); }

// memcpy must not see a null pointer, even for an empty copy.
void copyBytes(BYTE* to, const BYTE* from, uint64_t n) {
    if (n != 0) memcpy(to, from, n);
}

BYTE* headerField(Package* pk, size_t offset) { return reinterpret_cast<BYTE*>(pk->header) + offset; }

BYTE* audioField(Package* pk, size_t offset) { return reinterpret_cast<BYTE*>(pk->audio) + offset; }

// 64-bit, so that a length near 2^32 plus the header cannot wrap.
constexpr uint64_t kHeaderBytes = PACKAGE_HEADER_SIZE;
constexpr uint64_t kAudioBytes = sizeof(AudioPackage);
constexpr uint64_t kDestBytes = sizeof(Dest);

uint64_t frameLength(const BYTE* frame) {
    return kHeaderBytes + load16(frame + offsetof(PackageHeader, size));
}

// Frame offset of the audio bytes: behind the audio header and its entries.
uint64_t audioDataOffset(UINT32 destcount) { return kHeaderBytes + kAudioBytes + kDestBytes * destcount; }

// What a refused write or decryption leaves: an empty payload of the
// package's type, the rest of the frame buffer zeroed, so no byte of an
// earlier message can leave through a getter; the frame goes out plain.
void emptyPayload(Package* pk) {
    BYTE* afterType = headerField(pk, offsetof(PackageHeader, size));
    memset(afterType, 0, pk->allocated - offsetof(PackageHeader, size));
    package_framed(pk);
}

// Entry `index`, or null unless all of it lies inside the buffer.
BYTE* destEntry(Package* pk, UINT32 index) {
    uint64_t start = kAudioBytes + kDestBytes * index;
    if (kHeaderBytes + start + kDestBytes > pk->allocated) return nullptr;
    return audioField(pk, start);
}

}  // namespace

UINT32 package_getType(PTR64 p) {
    Package* pk = withHeader(p);
    return pk != nullptr ? pk->header->type : 0;
}

void package_setType(PTR64 p, UINT32 t) {
    if (Package* pk = withHeader(p)) pk->header->type = static_cast<UINT8>(t);
}

UINT32 package_getLength(PTR64 p) {
    Package* pk = withHeader(p);
    return pk != nullptr ? load16(headerField(pk, offsetof(PackageHeader, size))) : 0;
}

void package_setLength(PTR64 p, UINT32 length) {
    Package* pk = withHeader(p);
    if (pk == nullptr) return;
    store16(headerField(pk, offsetof(PackageHeader, size)), length);
    pk->plain_length = PACKAGE_NO_PLAIN;
}

UINT32 package_getAudioRunNumber(PTR64 p) {
    Package* pk = withAudio(p);
    return pk != nullptr ? load32(audioField(pk, offsetof(AudioPackage, run_number))) : 0;
}

void package_setAudioRunNumber(PTR64 p, UINT32 nr) {
    if (Package* pk = withAudio(p)) store32(audioField(pk, offsetof(AudioPackage, run_number)), nr);
}

UINT32 package_getAudioSource(PTR64 p) {
    Package* pk = withAudio(p);
    return pk != nullptr ? load32(audioField(pk, offsetof(AudioPackage, source))) : 0;
}

void package_setAudioSource(PTR64 p, UINT32 id) {
    if (Package* pk = withAudio(p)) store32(audioField(pk, offsetof(AudioPackage, source)), id);
}

UINT32 package_getAudioCodec(PTR64 p) {
    Package* pk = withAudio(p);
    return pk != nullptr ? load32(audioField(pk, offsetof(AudioPackage, codec))) : 0;
}

void package_setAudioCodec(PTR64 p, UINT32 id) {
    if (Package* pk = withAudio(p)) store32(audioField(pk, offsetof(AudioPackage, codec)), id);
}

UINT32 package_getAudioQuality(PTR64 p) {
    Package* pk = withAudio(p);
    return pk != nullptr ? pk->audio->quality : 0;
}

void package_setAudioQuality(PTR64 p, UINT32 q) {
    if (Package* pk = withAudio(p)) pk->audio->quality = static_cast<UINT8>(q);
}

UINT32 package_getAudioDestCount(PTR64 p) {
    Package* pk = withAudio(p);
    return pk != nullptr ? pk->audio->destcount : 0;
}

void package_setAudioDestCount(PTR64 p, UINT32 count) {
    if (Package* pk = withAudio(p)) pk->audio->destcount = static_cast<UINT8>(count);
}

UINT32 package_getAudioDest(PTR64 p, UINT32 index) {
    Package* pk = withAudio(p);
    BYTE* entry = pk != nullptr ? destEntry(pk, index) : nullptr;
    return entry != nullptr ? load32(entry + offsetof(Dest, id)) : 0;
}

void package_setAudioDest(PTR64 p, UINT32 index, UINT32 id) {
    Package* pk = withAudio(p);
    if (BYTE* entry = pk != nullptr ? destEntry(pk, index) : nullptr) store32(entry + offsetof(Dest, id), id);
}

UINT32 package_getAudioDestType(PTR64 p, UINT32 index) {
    Package* pk = withAudio(p);
    BYTE* entry = pk != nullptr ? destEntry(pk, index) : nullptr;
    return entry != nullptr ? entry[offsetof(Dest, type)] : 0;
}

void package_setAudioDestType(PTR64 p, UINT32 index, UINT32 t) {
    Package* pk = withAudio(p);
    if (BYTE* entry = pk != nullptr ? destEntry(pk, index) : nullptr) {
        entry[offsetof(Dest, type)] = static_cast<UINT8>(t);
    }
}

void package_setFrame(PTR64 p, const BYTE* data, UINT32 len) {
    Package* pk = withHeader(p);
    if (pk == nullptr) return;
    if (len > pk->allocated) {
        emptyPayload(pk);
        return;
    }
    copyBytes(pk->data, data, len);
    package_framed(pk);
}

// The length comes from the frame buffer's header; the room from the buffer
// the bytes are copied from.
void package_getFrame(PTR64 p, BYTE* data, UINT32* length) {
    *length = 0;
    Package* pk = withHeader(p);
    if (pk == nullptr) return;
    uint64_t n = frameLength(headerField(pk, 0));
    if (n > (pk->is_encrypted ? package_encryptedRoom(pk->allocated) : pk->allocated)) return;
    *length = static_cast<UINT32>(n);
    copyBytes(data, pk->is_encrypted ? pk->encrypted : pk->data, n);
}

void package_setData(PTR64 p, const BYTE* data, UINT32 length) {
    Package* pk = withHeader(p);
    if (pk == nullptr) return;
    if (kHeaderBytes + length > pk->allocated) {
        emptyPayload(pk);
        return;
    }
    copyBytes(pk->msg, data, length);
    package_framed(pk);
    store16(headerField(pk, offsetof(PackageHeader, size)), length);
}

void package_getData(PTR64 p, BYTE* data, UINT32* length) {
    *length = 0;
    Package* pk = record<Package>(p);
    if (pk == nullptr || pk->data == nullptr) return;
    uint64_t n = frameLength(pk->data);
    if (n > pk->allocated) return;
    *length = static_cast<UINT32>(n - kHeaderBytes);
    copyBytes(data, pk->data + kHeaderBytes, n - kHeaderBytes);
}

void package_setAudioData(PTR64 p, const BYTE* data, UINT32 len) {
    Package* pk = withAudio(p);
    if (pk == nullptr) return;
    uint64_t start = audioDataOffset(pk->audio->destcount);
    if (start + len > pk->allocated) {
        emptyPayload(pk);
        return;
    }
    copyBytes(audioField(pk, start - kHeaderBytes), data, len);
}

UINT32 package_getAudioData(PTR64 p, BYTE* data) {
    Package* pk = withHeader(p);
    if (pk == nullptr) return 0;
    BYTE* frame = headerField(pk, 0);
    uint64_t start = audioDataOffset(frame[kHeaderBytes + offsetof(AudioPackage, destcount)]);
    uint64_t end = frameLength(frame);
    if (start > end || end > pk->allocated) return 0;
    copyBytes(data, frame + start, end - start);
    return static_cast<UINT32>(end - start);
}

// Payload encryption. Only the payload is enciphered; the header travels in
// the clear and announces the ciphertext length.

namespace {

// The payload to encipher: what the last encryption enciphered, while `size`
// still shows what that encryption left (so one message can go to several
// recipients, each under its own key); otherwise `size` bytes.
UINT32 plaintextLength(Package* pk) {
    if (pk->plain_length != PACKAGE_NO_PLAIN) return pk->plain_length;
    return load16(headerField(pk, offsetof(PackageHeader, size)));
}

}  // namespace

// Fails closed: when the cipher refuses or the frame would not fit, the
// package is still marked and goes out with an empty payload, never in the
// clear. Enciphers into a scratch area first, as the ciphertext length is
// known only afterwards and must not overrun the buffer.
void package_encrypt(PTR64 p, PTR64 crypt) {
    Package* pk = withHeader(p);
    if (pk == nullptr) return;
    UINT32 n = plaintextLength(pk);
    UINT32 c = 0;
    if (kHeaderBytes + n <= pk->allocated) {
        BYTE ciphertext[CRYPT_AES_MAX_PADDED];
        INT32 sealed = crypt_aes_encrypt(crypt, pk->msg, ciphertext, n);
        if (sealed > 0 &&
            kHeaderBytes + static_cast<UINT32>(sealed) <= package_encryptedRoom(pk->allocated)) {
            c = static_cast<UINT32>(sealed);
            copyBytes(pk->encrypted + kHeaderBytes, ciphertext, c);
        }
    }
    store16(headerField(pk, offsetof(PackageHeader, size)), c);
    copyBytes(pk->encrypted, pk->data, kHeaderBytes);
    pk->plain_length = n;
    pk->is_encrypted = true;
}

namespace {

// The n bytes at `at` ANDed with `keep` (all ones or 0): every byte is read
// and stored back, whatever keep holds.
void maskBytes(BYTE* at, UINT32 n, UINT32 keep) {
    const __m128i k = _mm_set1_epi32(static_cast<int>(keep));
    UINT32 i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i* chunk = reinterpret_cast<__m128i*>(at + i);
        _mm_storeu_si128(chunk, _mm_and_si128(_mm_loadu_si128(chunk), k));
    }
    for (; i < n; ++i) at[i] = static_cast<BYTE>(at[i] & keep);
}

}  // namespace

// What a refusal leaves and what timing it keeps: serverlib.h, sections 5
// and 7. The outcome is settled with a mask, not a branch: a good plaintext
// keeps every byte and a refused one zeroes them, in the same pass over the
// frame buffer.
void package_decrypt(PTR64 p, PTR64 crypt) {
    Package* pk = withHeader(p);
    if (pk == nullptr) return;
    BYTE* size = headerField(pk, offsetof(PackageHeader, size));
    UINT32 n = load16(size);
    UINT32 plain = 0;
    if (kHeaderBytes + n <= pk->allocated) {
        BYTE* payload = pk->data + kHeaderBytes;
        plain = static_cast<UINT32>(crypt_aes_decrypt(crypt, payload, payload, n));
    }
    const UINT32 keep = maskBelow(0, plain);
    maskBytes(size, pk->allocated - offsetof(PackageHeader, size), keep);
    store16(size, plain);
    pk->is_encrypted = (static_cast<UINT32>(pk->is_encrypted) & keep) != 0;
    pk->plain_length = PACKAGE_NO_PLAIN;
}

void package_clearEncrypted(PTR64 p) {
    if (Package* pk = record<Package>(p)) pk->is_encrypted = false;
}
