// package.h - one framed message of the voice-chat protocol.
//
// Wire frame: type (1 byte), size (UINT16 LE, payload bytes), payload.
// An audio payload starts with an AudioPackage header, then `destcount`
// Dest entries, then the audio bytes. All records are packed, so most
// multi-byte fields sit at unaligned offsets.
//
// A Package owns two buffers of `allocated` bytes: `data` holds the frame,
// `encrypted` the frame with its payload encrypted. Packages are made and
// recycled by a PPool and never released one by one.
#pragma once

#include "serverlib.h"

#pragma pack(push, 1)
struct PackageHeader {
    UINT8 type;
    UINT16 size;
};

struct Dest {
    UINT32 id;
    UINT8 type;
};

struct AudioPackage {
    UINT32 run_number;
    UINT32 source;
    UINT32 codec;
    UINT8 quality;
    UINT8 destcount;
};
#pragma pack(pop)

static_assert(sizeof(PackageHeader) == 3, "frame header is 3 bytes");
static_assert(sizeof(Dest) == 5, "destination entry is 5 bytes");
static_assert(sizeof(AudioPackage) == 14, "audio header is 14 bytes");

// Package::plain_length when no encryption's plaintext length applies.
constexpr UINT32 PACKAGE_NO_PLAIN = 0xFFFFFFFF;

struct Package {
    BYTE* data;             // frame buffer: header, then payload
    BYTE* encrypted;        // frame with encrypted payload
    BYTE* msg;              // data + 3
    bool is_encrypted;      // package_getFrame copies `encrypted` when set
    AudioPackage* audio;    // data + 3
    PackageHeader* header;  // data
    UINT32 allocated;       // bytes in each buffer
    Package* next;          // free-list or queue link
    UINT32 list;            // pool free list this package returns to
    UINT32 plain_length;    // payload length before the last encryption, while
                            // `size` is still the one it left; else PACKAGE_NO_PLAIN

    // Two uncleared buffers of `size` bytes; `listnum` names the free list.
    // Never throws: when memory runs out for either buffer both are null
    // (and `header`, `msg`, `audio` with them) and the record must be deleted.
    Package(int size, int listnum) noexcept;
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
};

// Inside the library: a whole frame was just written into the package (by
// the accessors or by a processor cutting a received frame), so it goes out
// as written and no earlier encryption's plaintext length applies.
inline void package_framed(Package* pk) {
    pk->is_encrypted = false;
    pk->plain_length = PACKAGE_NO_PLAIN;
}

extern "C" {
SERVERLIB_API UINT32 package_getType(PTR64 p);
SERVERLIB_API void package_setType(PTR64 p, UINT32 t);
SERVERLIB_API UINT32 package_getLength(PTR64 p);
SERVERLIB_API void package_setLength(PTR64 p, UINT32 length);

SERVERLIB_API UINT32 package_getAudioRunNumber(PTR64 p);
SERVERLIB_API void package_setAudioRunNumber(PTR64 p, UINT32 nr);
SERVERLIB_API UINT32 package_getAudioSource(PTR64 p);
SERVERLIB_API void package_setAudioSource(PTR64 p, UINT32 id);
SERVERLIB_API UINT32 package_getAudioCodec(PTR64 p);
SERVERLIB_API void package_setAudioCodec(PTR64 p, UINT32 id);
SERVERLIB_API UINT32 package_getAudioQuality(PTR64 p);
SERVERLIB_API void package_setAudioQuality(PTR64 p, UINT32 q);
SERVERLIB_API UINT32 package_getAudioDestCount(PTR64 p);
SERVERLIB_API void package_setAudioDestCount(PTR64 p, UINT32 count);

// Destination entry `index` must lie wholly inside the buffer; otherwise
// getters return 0 and setters do nothing. `destcount` is not consulted.
SERVERLIB_API UINT32 package_getAudioDest(PTR64 p, UINT32 index);
SERVERLIB_API void package_setAudioDest(PTR64 p, UINT32 index, UINT32 id);
SERVERLIB_API UINT32 package_getAudioDestType(PTR64 p, UINT32 index);
SERVERLIB_API void package_setAudioDestType(PTR64 p, UINT32 index, UINT32 t);

// Whole-frame and payload copies. A copy that would not fit is refused
// silently; the getters store 0 in *length before anything else.
SERVERLIB_API void package_setFrame(PTR64 p, const BYTE* data, UINT32 len);
SERVERLIB_API void package_getFrame(PTR64 p, BYTE* data, UINT32* length);
SERVERLIB_API void package_setData(PTR64 p, const BYTE* data, UINT32 length);
SERVERLIB_API void package_getData(PTR64 p, BYTE* data, UINT32* length);
SERVERLIB_API void package_setAudioData(PTR64 p, const BYTE* data, UINT32 len);
SERVERLIB_API UINT32 package_getAudioData(PTR64 p, BYTE* data);

// Payload encryption with a cipher handle from crypt_aes_create. Encrypt
// puts the header and the padded ciphertext of the payload in `encrypted`,
// sets `size` in both buffers to the ciphertext length and marks the
// package; it changes nothing when the cipher refuses the payload or the
// encrypted frame would not fit `allocated`. Decrypt works in place and
// sets `size` to the plaintext length, 0 when the cipher rejects the
// ciphertext; it changes nothing when `size` + 3 exceeds `allocated`.
// clearEncrypted only drops the mark.
SERVERLIB_API void package_encrypt(PTR64 p, PTR64 crypt);
SERVERLIB_API void package_decrypt(PTR64 p, PTR64 crypt);
SERVERLIB_API void package_clearEncrypted(PTR64 p);
}
