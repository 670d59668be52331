/* SPDX-License-Identifier: MIT */
// outbox.h - the bytes waiting to go to one client, in fixed buffers.
//
// Any thread may put a frame for the client; the send never waits. What
// the socket does not take at once stays here, up to OUTBOX_BYTES, and goes
// out on a later put or flush. A frame that does not fit is dropped whole.
// The outbox is stuck while bytes wait and the socket takes none of them.
// The first half of the outbox is first come, first served; past it a
// frame is taken only from a source that holds less than an equal share of
// the whole (one share more than there are sources waiting), so that sources flooding one reader lose their
// own frames and cannot crowd out the others.
#pragma once

#include <serverlib/serverlib.h>
#include <serverlib/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

// About one second of a voice client's incoming traffic.
constexpr UINT32 OUTBOX_BYTES = 32768;
// Frames waiting at most; more than an outbox of the smallest audio frames.
constexpr UINT32 OUTBOX_FRAMES = 2048;
// Sources whose waiting bytes are counted one by one; the rest share a count.
constexpr UINT32 OUTBOX_HOLDERS = 16;

struct OutboxFrame {
    UINT32 source;
    UINT32 unsent;  // bytes of the frame still in the ring
};

struct OutboxHolder {
    UINT32 source;
    UINT32 bytes;  // 0: a free entry
};

struct Outbox {
    PTR64 lock = 0;
    // Allocated when bytes first have to wait, and left uncleared, so that
    // only the pages a slow reader's backlog reaches take memory.
    std::unique_ptr<BYTE[]> ring;
    std::unique_ptr<OutboxFrame[]> frames;
    OutboxHolder holders[OUTBOX_HOLDERS] = {};
    UINT32 otherBytes = 0;  // waiting bytes of sources without an entry
    UINT32 head = 0;
    UINT32 size = 0;
    UINT32 firstFrame = 0;
    UINT32 frameCount = 0;
    uint64_t stuckSinceMicros = 0;     // bytes wait and none has been sent since
    bool watched = false;              // a refusal has been reported and the outbox is still stuck
    bool broken = false;               // the socket failed; everything is dropped
    std::atomic<bool> waiting{false};  // size > 0, readable without the lock
};

enum class Put {
    SENT,      // sent or queued
    DROPPED,   // no room for it (or the socket failed)
    NOW_FULL,  // dropped, the first time since the outbox became stuck
};

// Allocates the lock; throws std::bad_alloc. The buffers follow when needed;
// a socket whose bytes would have to wait without them is treated as failed.
void outbox_create(Outbox* o);
void outbox_delete(Outbox* o);
Put outbox_put(Outbox* o, Socket* s, UINT32 source, const BYTE* frame, UINT32 length, uint64_t nowMicros);
void outbox_flush(Outbox* o, Socket* s, uint64_t nowMicros);
bool outbox_pending(Outbox* o);
// Stuck for longer than `limitMicros`.
bool outbox_stuck(Outbox* o, uint64_t nowMicros, uint64_t limitMicros);
// Since when it is stuck; 0 when it is not, and a later refusal is then
// reported again as NOW_FULL.
uint64_t outbox_stuckSince(Outbox* o);
