// SPDX-License-Identifier: MIT
// framecut.cpp - walks frame headers: a type byte, then the payload size
// as two bytes, low byte first.
#include "framecut.h"

#include <algorithm>

void framecut_feed(FrameCut* c, const BYTE* data, UINT32 length, uint64_t nowMicros) {
    UINT32 i = 0;
    bool ended = false;  // a frame ended in these bytes; any open one began here
    while (i < length) {
        if (c->payloadLeft > 0) {
            UINT32 part = std::min(c->payloadLeft, length - i);
            c->payloadLeft -= part;
            i += part;
            ended = ended || c->payloadLeft == 0;
            continue;
        }
        c->header[c->headerSeen++] = data[i++];
        if (c->headerSeen == sizeof c->header) {
            c->payloadLeft = c->header[1] | static_cast<UINT32>(c->header[2]) << 8;
            c->headerSeen = 0;
            ended = ended || c->payloadLeft == 0;
        }
    }
    bool open = c->headerSeen > 0 || c->payloadLeft > 0;
    if (!open) {
        c->openSinceMicros = 0;
    } else if (c->openSinceMicros == 0 || ended) {
        c->openSinceMicros = nowMicros;
    }
}
