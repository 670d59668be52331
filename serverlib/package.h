// package.h - one framed message of the voice-chat protocol.
//
// Wire frame: type (1 byte), size (UINT16 LE, payload bytes), payload.
// An audio payload starts with an AudioPackage header, then `destcount`
// Dest entries, then the audio bytes. All records are packed, so most
// multi-byte fields sit at unaligned offsets.
//
// A Package owns two buffers of `allocated` bytes: `data` holds the frame,
// `encrypted` the frame with its payload encrypted. Packages are made and
// recycled by a PPool and never released one by one. The package_
// operations are declared in serverlib.h.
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

    // Two uncleared buffers of `size` bytes; `listnum` names the free list.
    Package(int size, int listnum);
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
};
