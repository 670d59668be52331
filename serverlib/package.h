/* SPDX-License-Identifier: MIT */
// package.h - one framed message of the voice-chat protocol.
//
// Wire frame: type (1 byte), size (UINT16 LE, payload bytes), payload.
// An audio payload starts with an AudioPackage header, then `destcount`
// Dest entries, then the audio bytes. All records are packed, so most
// multi-byte fields sit at unaligned offsets.
//
// A Package owns two buffers: `data` of `allocated` bytes holds the frame,
// `encrypted` the frame with its payload encrypted, with room for the widest
// padding beyond that (package_encryptedRoom). Both start zeroed, so a new
// package is an empty frame of type 0 and shows no earlier heap contents.
// Packages are made and recycled by a PPool and never released one by one.
// The package_ operations are declared in serverlib.h.
#pragma once

#include "serverlib.h"

#pragma pack(push, 1)
// The frame header, PACKAGE_HEADER_SIZE bytes.
struct PackageHeader {
    UINT8 type;   // the message type
    UINT16 size;  // payload bytes
};

// One destination entry of an audio payload.
struct Dest {
    UINT32 id;   // the destination client's id
    UINT8 type;  // the destination's kind, for the host to read
};

// The header of an audio payload.
struct AudioPackage {
    UINT32 run_number;  // the sender's count of its audio packages
    UINT32 source;      // the sending client's id
    UINT32 codec;       // the codec's id
    UINT8 quality;      // the codec's quality setting
    UINT8 destcount;    // Dest entries that follow
};
#pragma pack(pop)

static_assert(sizeof(PackageHeader) == PACKAGE_HEADER_SIZE, "frame header is PACKAGE_HEADER_SIZE bytes");
static_assert(sizeof(Dest) == 5, "destination entry is 5 bytes");
static_assert(sizeof(AudioPackage) == 14, "audio header is 14 bytes");

// Bytes of the `encrypted` buffer of a package whose frame buffer holds
// `allocated`: a widest block more, so the padded form of every payload
// that fits the frame buffer fits too, whatever length the package was
// asked for. The largest package needs nothing more, as no ciphertext frame
// exceeds PACKAGE_HEADER_SIZE + CRYPT_AES_MAX_PADDED bytes, and so no frame
// copied out exceeds PPOOL_MAXSIZE.
constexpr UINT32 package_encryptedRoom(UINT32 allocated) {
    if (allocated + CRYPT_AES_MAX_BLOCK <= PPOOL_MAXSIZE) return allocated + CRYPT_AES_MAX_BLOCK;
    return allocated > PPOOL_MAXSIZE ? allocated : PPOOL_MAXSIZE;
}
static_assert(PACKAGE_HEADER_SIZE + CRYPT_AES_MAX_PADDED <= PPOOL_MAXSIZE,
              "the largest package holds any ciphertext");

// Package::plain_length when no encryption's plaintext length applies.
constexpr UINT32 PACKAGE_NO_PLAIN = 0xFFFFFFFF;

// A package: a frame buffer and its encrypted twin, reused through a pool.
struct Package {
    BYTE* data;             // frame buffer: header, then payload
    BYTE* encrypted;        // frame with encrypted payload; package_encryptedRoom(allocated) bytes
    BYTE* msg;              // data + PACKAGE_HEADER_SIZE
    bool is_encrypted;      // package_getFrame copies `encrypted` when set
    AudioPackage* audio;    // data + PACKAGE_HEADER_SIZE
    PackageHeader* header;  // data
    UINT32 allocated;       // bytes in the frame buffer
    Package* next;          // free-list or queue link
    UINT32 list;            // pool free list this package returns to
    UINT32 plain_length;    // payload length before the last encryption, while
                            // `size` is still the one it left; else PACKAGE_NO_PLAIN

    // Two zeroed buffers, of `size` bytes and package_encryptedRoom(size)
    // bytes; `listnum` names the free list.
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
