/* SPDX-License-Identifier: MIT */
// framecut.h - where a client's stream stands between frames.
//
// The package processor keeps an unfinished frame to itself; the relay
// follows the frame boundaries of what it reads so that it can tell how
// long a client has kept a frame open.
#pragma once

#include <serverlib/serverlib.h>

#include <cstdint>

struct FrameCut {
    UINT32 headerSeen = 0;  // bytes of the next frame's header read so far
    BYTE header[3] = {};
    UINT32 payloadLeft = 0;        // bytes of the current frame's payload still to come
    uint64_t openSinceMicros = 0;  // when the unfinished frame began; 0 between frames
};

// Follows `length` more bytes of the stream, read at `nowMicros`.
void framecut_feed(FrameCut* c, const BYTE* data, UINT32 length, uint64_t nowMicros);
