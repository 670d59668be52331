// outbox.h - the bytes waiting to go to one client, in a fixed buffer.
//
// Any thread may put a frame for the client; the send never waits. What
// the socket does not take at once stays here, up to OUTBOX_BYTES, and goes
// out on a later put or flush. A frame that does not fit is dropped whole
// and marks the outbox full until half of it has drained.
#pragma once

#include <serverlib/serverlib.h>
#include <serverlib/socket.h>

#include <cstdint>
#include <memory>

// About one second of a voice client's incoming traffic.
constexpr UINT32 OUTBOX_BYTES = 32768;

struct Outbox {
    PTR64 lock = 0;
    // OUTBOX_BYTES, allocated once and left uncleared, so that only the
    // pages a slow reader's backlog reaches take memory.
    std::unique_ptr<BYTE[]> ring;
    UINT32 head = 0;
    UINT32 size = 0;
    uint64_t fullSinceMicros = 0;  // 0 while a frame has room
    bool broken = false;           // the socket failed; everything is dropped
};

// Allocates the buffer and the lock; throws std::bad_alloc.
void outbox_create(Outbox* o);
void outbox_delete(Outbox* o);
// False when the frame was dropped (no room, or the socket failed).
bool outbox_put(Outbox* o, Socket* s, const BYTE* frame, UINT32 length, uint64_t nowMicros);
void outbox_flush(Outbox* o, Socket* s);
bool outbox_pending(Outbox* o);
// Full for longer than `limitMicros`.
bool outbox_stuck(Outbox* o, uint64_t nowMicros, uint64_t limitMicros);
