/* SPDX-License-Identifier: MIT */
// outbox.h - the bytes waiting to go to one client, shared fairly among
// the sources that send them.
//
// Any thread may put a frame for the client; the send never waits. What
// the socket does not take at once waits here, up to OUTBOX_BYTES, and
// goes out on a later put or flush. Waiting frames leave in the order of a
// start-time fair queue: each source's frames keep their order, and a
// source whose frames have gone out less than the others' goes first, so a
// sparse talker's frame waits for little whatever floods the same reader.
// When the room is full the frame with the latest finish goes, the new one
// or another source's newest: sources flooding one reader lose their own
// frames, however many there are, and the others' still get in. Frames are
// dropped whole; one already begun on the socket is always finished.
// The outbox is stuck while bytes wait and the socket takes none of them.
#pragma once

#include <serverlib/serverlib.h>
#include <serverlib/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

// About one second of a voice client's incoming traffic.
constexpr UINT32 OUTBOX_BYTES = 32768;

struct OutboxStore;  // the waiting frames, their chunks and their sources

struct Outbox {
    PTR64 lock = 0;
    // Allocated when bytes first have to wait, so that a client whose
    // frames the socket always takes at once costs no memory for them.
    std::unique_ptr<OutboxStore> store;
    UINT32 size = 0;                   // bytes waiting
    uint64_t stuckSinceMicros = 0;     // bytes wait and none has been sent since
    bool watched = false;              // a refusal has been reported and the outbox is still stuck
    bool broken = false;               // the socket failed; everything is dropped
    std::atomic<bool> waiting{false};  // size > 0, readable without the lock
    Outbox();
    ~Outbox();
};

enum class Put {
    SENT,      // sent or queued
    DROPPED,   // no room for it (or the socket failed)
    NOW_FULL,  // dropped, the first time since the outbox became stuck
};

// Allocates the lock; throws std::bad_alloc. The store follows when needed;
// a socket whose bytes would have to wait without it is treated as failed.
void outbox_create(Outbox* o);
void outbox_delete(Outbox* o);
// Sends or queues one frame of `source`. Frames of other sources that had
// to make room for it are added to `*pushedOut`.
Put outbox_put(Outbox* o, Socket* s, UINT32 source, const BYTE* frame, UINT32 length, uint64_t nowMicros,
               UINT32* pushedOut);
void outbox_flush(Outbox* o, Socket* s, uint64_t nowMicros);
bool outbox_pending(Outbox* o);
// Stuck for longer than `limitMicros`.
bool outbox_stuck(Outbox* o, uint64_t nowMicros, uint64_t limitMicros);
// Since when it is stuck; 0 when it is not, and a later refusal is then
// reported again as NOW_FULL.
uint64_t outbox_stuckSince(Outbox* o);
