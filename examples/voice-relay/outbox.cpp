// SPDX-License-Identifier: MIT
// outbox.cpp - a ring of bytes in front of a non-blocking socket, with the
// frames it holds and how many bytes each source has waiting.
#include "outbox.h"

#include <serverlib/mutex.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "wire.h"

namespace {

OutboxHolder* holderOf(Outbox* o, UINT32 source) {
    for (OutboxHolder& h : o->holders)
        if (h.bytes != 0 && h.source == source) return &h;
    return nullptr;
}

UINT32 bytesOf(Outbox* o, UINT32 source) {
    OutboxHolder* h = holderOf(o, source);
    return h != nullptr ? h->bytes : o->otherBytes;
}

void count(Outbox* o, UINT32 source, UINT32 bytes) {
    OutboxHolder* h = holderOf(o, source);
    for (UINT32 i = 0; h == nullptr && i < OUTBOX_HOLDERS; ++i)
        if (o->holders[i].bytes == 0) h = &o->holders[i];
    if (h == nullptr) {
        o->otherBytes += bytes;
        return;
    }
    h->source = source;
    h->bytes += bytes;
}

void uncount(Outbox* o, UINT32 source, UINT32 bytes) {
    OutboxHolder* h = holderOf(o, source);
    if (h != nullptr) {
        h->bytes -= bytes;
    } else {
        o->otherBytes -= bytes;
    }
}

// Sources with bytes waiting, counting `source` as one of them.
UINT32 holdersWith(Outbox* o, UINT32 source) {
    UINT32 entries = 0;
    for (const OutboxHolder& h : o->holders) entries += h.bytes != 0 ? 1 : 0;
    UINT32 n = entries + (o->otherBytes != 0 ? 1 : 0);
    bool joinsOthers = entries == OUTBOX_HOLDERS && o->otherBytes != 0;
    if (holderOf(o, source) == nullptr && !joinsOthers) ++n;
    return n;
}

bool admits(Outbox* o, UINT32 source, UINT32 length) {
    if (o->broken || length > OUTBOX_BYTES - o->size || o->frameCount == OUTBOX_FRAMES) return false;
    if (o->size + length <= OUTBOX_BYTES / 2) return true;
    // One share more than there are holders stays free for a source that
    // has nothing waiting yet.
    return bytesOf(o, source) + length <= OUTBOX_BYTES / (holdersWith(o, source) + 1);
}

void forgetSent(Outbox* o, UINT32 sent) {
    while (sent > 0) {
        OutboxFrame& f = o->frames[o->firstFrame];
        UINT32 part = std::min(sent, f.unsent);
        f.unsent -= part;
        uncount(o, f.source, part);
        sent -= part;
        if (f.unsent == 0) {
            o->firstFrame = (o->firstFrame + 1) % OUTBOX_FRAMES;
            --o->frameCount;
        }
    }
}

void breakDown(Outbox* o) {
    o->broken = true;
    o->size = 0;
    o->frameCount = 0;
    o->otherBytes = 0;
    for (OutboxHolder& h : o->holders) h.bytes = 0;
}

bool retry(INT32 sent) { return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

// Progress restarts the stuck clock; bytes left waiting start it.
void clock(Outbox* o, bool progress, uint64_t nowMicros) {
    if (o->size == 0) {
        o->stuckSinceMicros = 0;
    } else if (progress || o->stuckSinceMicros == 0) {
        o->stuckSinceMicros = nowMicros;
    }
    o->waiting.store(o->size > 0, std::memory_order_relaxed);
}

// Sends from the ring until it is empty or the socket takes no more.
void drain(Outbox* o, Socket* s, uint64_t nowMicros) {
    bool progress = false;
    while (o->size > 0 && !o->broken) {
        UINT32 run = std::min(o->size, OUTBOX_BYTES - o->head);
        INT32 sent = sock_send(handle(s), o->ring.get() + o->head, run);
        if (retry(sent)) break;
        if (sent <= 0) {
            breakDown(o);
            break;
        }
        o->head = (o->head + static_cast<UINT32>(sent)) % OUTBOX_BYTES;
        o->size -= static_cast<UINT32>(sent);
        forgetSent(o, static_cast<UINT32>(sent));
        progress = true;
    }
    if (o->size == 0) o->head = 0;  // start again on the pages already in use
    clock(o, progress, nowMicros);
}

// The buffers come with the first bytes that must wait, so that a client
// whose frames the socket always takes at once costs no pages for them.
bool haveBuffers(Outbox* o) {
    if (!o->ring) o->ring.reset(new (std::nothrow) BYTE[OUTBOX_BYTES]);
    if (!o->frames) o->frames.reset(new (std::nothrow) OutboxFrame[OUTBOX_FRAMES]);
    return o->ring && o->frames;
}

void append(Outbox* o, UINT32 source, const BYTE* data, UINT32 length) {
    UINT32 tail = (o->head + o->size) % OUTBOX_BYTES;
    UINT32 first = std::min(length, OUTBOX_BYTES - tail);
    std::memcpy(o->ring.get() + tail, data, first);
    std::memcpy(o->ring.get(), data + first, length - first);
    o->size += length;
    o->frames[(o->firstFrame + o->frameCount) % OUTBOX_FRAMES] = OutboxFrame{source, length};
    ++o->frameCount;
    count(o, source, length);
}

// With nothing waiting the frame goes straight to the socket; only what it
// does not take is kept.
void send(Outbox* o, Socket* s, UINT32 source, const BYTE* frame, UINT32 length, uint64_t nowMicros) {
    if (o->size == 0) {
        INT32 sent = sock_send(handle(s), frame, length);
        if (!retry(sent) && sent <= 0) return breakDown(o);
        UINT32 taken = sent > 0 ? static_cast<UINT32>(sent) : 0;
        // Without room for the rest the stream cannot go on.
        if (taken < length && !haveBuffers(o)) return breakDown(o);
        if (taken < length) append(o, source, frame + taken, length - taken);
        return clock(o, taken > 0, nowMicros);
    }
    append(o, source, frame, length);
    drain(o, s, nowMicros);
}

}  // namespace

void outbox_create(Outbox* o) {
    o->lock = mutex_create();
    if (o->lock == 0) throw std::bad_alloc();
}

void outbox_delete(Outbox* o) {
    if (o->lock != 0) mutex_delete(o->lock);
    o->lock = 0;
}

Put outbox_put(Outbox* o, Socket* s, UINT32 source, const BYTE* frame, UINT32 length, uint64_t nowMicros) {
    mutex_wait(o->lock);
    Put result = Put::SENT;
    if (admits(o, source, length)) {
        send(o, s, source, frame, length, nowMicros);
        if (o->broken) result = Put::DROPPED;
    } else {
        result = Put::DROPPED;
        if (!o->watched && !o->broken) {
            o->watched = true;
            result = Put::NOW_FULL;
        }
    }
    mutex_release(o->lock);
    return result;
}

void outbox_flush(Outbox* o, Socket* s, uint64_t nowMicros) {
    mutex_wait(o->lock);
    drain(o, s, nowMicros);
    mutex_release(o->lock);
}

bool outbox_pending(Outbox* o) {
    mutex_wait(o->lock);
    bool pending = o->size > 0;
    mutex_release(o->lock);
    return pending;
}

bool outbox_stuck(Outbox* o, uint64_t nowMicros, uint64_t limitMicros) {
    mutex_wait(o->lock);
    bool stuck = o->stuckSinceMicros != 0 && nowMicros - o->stuckSinceMicros > limitMicros;
    mutex_release(o->lock);
    return stuck;
}

uint64_t outbox_stuckSince(Outbox* o) {
    mutex_wait(o->lock);
    uint64_t since = o->stuckSinceMicros;
    if (since == 0) o->watched = false;
    mutex_release(o->lock);
    return since;
}
