// SPDX-License-Identifier: MIT
// outbox.cpp - a start-time fair queue of frames in front of a
// non-blocking socket.
//
// Frames are kept in chunks from a fixed pool, so that any frame can leave
// or be dropped without moving the others. Each source holding frames has
// a flow: its frames in order, each tagged with a virtual start (the later
// of the queue's virtual time and the finish of the source's frame before)
// and finish (start plus length). The next frame out is the flow head with
// the earliest start, and the queue's virtual time becomes that start.
// Frames taken for the socket are committed, in order, and no longer
// dropped. A flow ends with its last frame: a source that empties its
// flow starts afresh at the queue's virtual time.
#include "outbox.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "locked.h"
#include "tcp.h"
#include "wire.h"

namespace {

constexpr UINT32 CHUNK_BYTES = 128;
constexpr UINT32 CHUNKS = OUTBOX_BYTES / CHUNK_BYTES;
constexpr UINT32 FRAMES = CHUNKS;  // a frame takes one chunk at least
constexpr UINT16 NONE = 0xffff;
// Frames taken for one send, and their bytes at most: what is committed
// waits ahead of every later frame, so it is kept short.
constexpr UINT32 COMMIT_FRAMES = 16;
constexpr UINT32 COMMIT_BYTES = 4096;
constexpr UINT32 IOVECS = CHUNKS;  // no send can take more pieces than the pool has

}  // namespace

struct OutboxFrame {
    uint64_t start;
    uint64_t finish;
    UINT32 length;
    UINT32 sent;  // bytes of it on the socket already (committed frames only)
    UINT16 firstChunk;
    UINT16 prev;  // in its flow, or the free list's link in `next`
    UINT16 next;
};

struct OutboxFlow {
    UINT32 source;
    UINT16 head;
    UINT16 tail;
};

struct OutboxStore {
    BYTE chunks[CHUNKS][CHUNK_BYTES];
    UINT16 chunkNext[CHUNKS];  // a frame's chain, or the free list
    OutboxFrame frames[FRAMES];
    OutboxFlow flows[FRAMES];  // flows[0 .. flowCount), a source each
    UINT32 flowCount = 0;
    UINT16 freeChunk = 0;
    UINT32 freeChunks = CHUNKS;
    UINT16 freeFrame = 0;
    UINT16 committed[COMMIT_FRAMES];  // taken for the socket, in order
    UINT32 committedCount = 0;
    uint64_t virtualTime = 0;

    OutboxStore() {
        for (UINT32 i = 0; i < CHUNKS; ++i) chunkNext[i] = static_cast<UINT16>(i + 1 < CHUNKS ? i + 1 : NONE);
        for (UINT32 i = 0; i < FRAMES; ++i) frames[i].next = static_cast<UINT16>(i + 1 < FRAMES ? i + 1 : NONE);
    }
};

Outbox::Outbox() = default;
Outbox::~Outbox() = default;

namespace {

UINT32 chunksFor(UINT32 length) { return (length + CHUNK_BYTES - 1) / CHUNK_BYTES; }

void freeFrame(OutboxStore& st, UINT16 f) {
    OutboxFrame& fr = st.frames[f];
    UINT16 c = fr.firstChunk;
    for (UINT32 i = chunksFor(fr.length); i > 0; --i) {
        UINT16 next = st.chunkNext[c];
        st.chunkNext[c] = st.freeChunk;
        st.freeChunk = c;
        ++st.freeChunks;
        c = next;
    }
    fr.next = st.freeFrame;
    st.freeFrame = f;
}

// Copies a frame into free chunks; the caller has made room for it.
UINT16 storeFrame(OutboxStore& st, const BYTE* data, UINT32 length) {
    UINT16 f = st.freeFrame;
    OutboxFrame& fr = st.frames[f];
    st.freeFrame = fr.next;
    fr.length = length;
    fr.sent = 0;
    fr.prev = fr.next = NONE;
    UINT16* link = &fr.firstChunk;
    for (UINT32 at = 0; at < length; at += CHUNK_BYTES) {
        UINT16 c = st.freeChunk;
        st.freeChunk = st.chunkNext[c];
        --st.freeChunks;
        *link = c;
        link = &st.chunkNext[c];
        std::memcpy(st.chunks[c], data + at, std::min(CHUNK_BYTES, length - at));
    }
    return f;
}

OutboxFlow* flowOf(OutboxStore& st, UINT32 source) {
    for (UINT32 i = 0; i < st.flowCount; ++i)
        if (st.flows[i].source == source) return &st.flows[i];
    return nullptr;
}

void endFlow(OutboxStore& st, OutboxFlow* flow) { *flow = st.flows[--st.flowCount]; }

void append(OutboxStore& st, OutboxFlow* flow, UINT16 f) {
    st.frames[f].prev = flow->tail;
    st.frames[f].next = NONE;
    if (flow->tail == NONE) {
        flow->head = f;
    } else {
        st.frames[flow->tail].next = f;
    }
    flow->tail = f;
}

// The flow whose newest frame finishes last.
OutboxFlow* latestFinish(OutboxStore& st) {
    OutboxFlow* latest = nullptr;
    for (UINT32 i = 0; i < st.flowCount; ++i)
        if (latest == nullptr || st.frames[st.flows[i].tail].finish > st.frames[latest->tail].finish)
            latest = &st.flows[i];
    return latest;
}

// Drops the newest frame of `flow`, ending the flow when it was its last.
UINT32 dropNewest(OutboxStore& st, OutboxFlow* flow) {
    UINT16 f = flow->tail;
    UINT32 length = st.frames[f].length;
    flow->tail = st.frames[f].prev;
    if (flow->tail == NONE) {
        endFlow(st, flow);
    } else {
        st.frames[flow->tail].next = NONE;
    }
    freeFrame(st, f);
    return length;
}

// Makes room for a frame that would finish at `finish` by dropping the
// newest frames that finish later. False when the room cannot be made so.
bool makeRoom(Outbox* o, UINT32 length, uint64_t finish, UINT32* pushedOut) {
    OutboxStore& st = *o->store;
    while (st.freeChunks < chunksFor(length) || st.freeFrame == NONE) {
        OutboxFlow* latest = latestFinish(st);
        if (latest == nullptr || st.frames[latest->tail].finish <= finish) return false;
        o->size -= dropNewest(st, latest);
        ++*pushedOut;
    }
    return true;
}

// Takes the flow heads with the earliest starts for the socket, a few.
void commit(OutboxStore& st) {
    UINT32 bytes = 0;
    for (UINT32 i = 0; i < st.committedCount; ++i)
        bytes += st.frames[st.committed[i]].length - st.frames[st.committed[i]].sent;
    while (st.committedCount < COMMIT_FRAMES && bytes < COMMIT_BYTES && st.flowCount > 0) {
        // On equal starts the shorter frame goes first: it holds the others up least.
        OutboxFlow* first = &st.flows[0];
        for (UINT32 i = 1; i < st.flowCount; ++i) {
            const OutboxFrame& a = st.frames[st.flows[i].head];
            const OutboxFrame& b = st.frames[first->head];
            if (a.start < b.start || (a.start == b.start && a.finish < b.finish)) first = &st.flows[i];
        }
        UINT16 f = first->head;
        first->head = st.frames[f].next;
        if (first->head == NONE) {
            endFlow(st, first);
        } else {
            st.frames[first->head].prev = NONE;
        }
        st.virtualTime = std::max(st.virtualTime, st.frames[f].start);
        st.committed[st.committedCount++] = f;
        bytes += st.frames[f].length;
    }
}

// The committed bytes not yet sent, as a list of pieces for one send.
int gather(OutboxStore& st, iovec* iov) {
    int n = 0;
    for (UINT32 i = 0; i < st.committedCount; ++i) {
        const OutboxFrame& fr = st.frames[st.committed[i]];
        UINT16 c = fr.firstChunk;
        for (UINT32 at = 0; at < fr.length; at += CHUNK_BYTES, c = st.chunkNext[c]) {
            UINT32 end = std::min(at + CHUNK_BYTES, fr.length);
            if (end <= fr.sent) continue;
            UINT32 from = std::max(at, fr.sent);
            iov[n].iov_base = st.chunks[c] + (from - at);
            iov[n].iov_len = end - from;
            ++n;
        }
    }
    return n;
}

// Forgets `sent` bytes of the committed frames, freeing those sent whole.
void forgetSent(OutboxStore& st, UINT32 sent) {
    UINT32 done = 0;
    while (sent > 0 && done < st.committedCount) {
        OutboxFrame& fr = st.frames[st.committed[done]];
        UINT32 part = std::min(sent, fr.length - fr.sent);
        fr.sent += part;
        sent -= part;
        if (fr.sent < fr.length) break;
        freeFrame(st, st.committed[done++]);
    }
    st.committedCount -= done;
    std::memmove(st.committed, st.committed + done, st.committedCount * sizeof st.committed[0]);
}

void breakDown(Outbox* o) {
    o->broken = true;
    o->size = 0;
    o->store.reset();
}

bool retry(long sent) { return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

// Progress restarts the stuck clock; bytes left waiting start it.
void clock(Outbox* o, bool progress, uint64_t nowMicros) {
    if (o->size == 0) {
        o->stuckSinceMicros = 0;
    } else if (progress || o->stuckSinceMicros == 0) {
        o->stuckSinceMicros = nowMicros;
    }
    o->waiting.store(o->size > 0, std::memory_order_relaxed);
}

// Sends waiting frames until none is left or the socket takes no more.
void drain(Outbox* o, Socket* s, uint64_t nowMicros) {
    bool progress = false;
    iovec iov[IOVECS];
    while (o->size > 0 && !o->broken) {
        OutboxStore& st = *o->store;
        commit(st);
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(gather(st, iov));
        ssize_t sent = sendmsg(tcp_descriptor(*s), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (retry(sent)) break;
        if (sent <= 0) {
            breakDown(o);
            break;
        }
        o->size -= static_cast<UINT32>(sent);
        forgetSent(st, static_cast<UINT32>(sent));
        progress = true;
    }
    clock(o, progress, nowMicros);
}

bool haveStore(Outbox* o) {
    if (!o->store) o->store.reset(new (std::nothrow) OutboxStore);
    return o->store != nullptr;
}

// With nothing waiting the frame goes straight to the socket; only what it
// does not take is kept, committed since it has begun.
void sendAlone(Outbox* o, Socket* s, const BYTE* frame, UINT32 length, uint64_t nowMicros) {
    INT32 sent = sock_send(handle(s), frame, length);
    if (!retry(sent) && sent <= 0) return breakDown(o);
    UINT32 taken = sent > 0 ? static_cast<UINT32>(sent) : 0;
    if (taken < length) {
        // Without room for the rest the stream cannot go on.
        if (!haveStore(o)) return breakDown(o);
        OutboxStore& st = *o->store;
        UINT16 f = storeFrame(st, frame, length);
        st.frames[f].sent = taken;
        st.committed[st.committedCount++] = f;
        o->size = length - taken;
    }
    clock(o, taken > 0, nowMicros);
}

// Queues a frame behind others, if the fair share lets it in.
bool enqueue(Outbox* o, Socket* s, UINT32 source, const BYTE* frame, UINT32 length, uint64_t nowMicros,
             UINT32* pushedOut) {
    OutboxStore& st = *o->store;
    OutboxFlow* flow = flowOf(st, source);
    uint64_t start = std::max(st.virtualTime, flow != nullptr ? st.frames[flow->tail].finish : 0);
    uint64_t finish = start + length;
    if (!makeRoom(o, length, finish, pushedOut)) return false;
    // Making room may have moved the flows.
    flow = flowOf(st, source);
    if (flow == nullptr) {
        flow = &st.flows[st.flowCount++];
        *flow = OutboxFlow{source, NONE, NONE};
    }
    UINT16 f = storeFrame(st, frame, length);
    st.frames[f].start = start;
    st.frames[f].finish = finish;
    append(st, flow, f);
    o->size += length;
    drain(o, s, nowMicros);
    return true;
}

}  // namespace

void outbox_create(Outbox* o) {
    o->lock = mutex_create();
    if (o->lock == 0) throw std::bad_alloc();
}

void outbox_delete(Outbox* o) {
    if (o->lock != 0) mutex_delete(o->lock);
    o->lock = 0;
    o->store.reset();
}

Put outbox_put(Outbox* o, Socket* s, UINT32 source, const BYTE* frame, UINT32 length, uint64_t nowMicros,
               UINT32* pushedOut) {
    Locked hold(o->lock);
    bool taken = false;
    if (!o->broken && length > 0 && length <= OUTBOX_BYTES) {
        if (o->size == 0) {
            sendAlone(o, s, frame, length, nowMicros);
            taken = true;
        } else {
            taken = enqueue(o, s, source, frame, length, nowMicros, pushedOut);
        }
    }
    if (taken && !o->broken) return Put::SENT;
    if (o->watched || o->broken) return Put::DROPPED;
    o->watched = true;
    return Put::NOW_FULL;
}

void outbox_flush(Outbox* o, Socket* s, uint64_t nowMicros) {
    Locked hold(o->lock);
    drain(o, s, nowMicros);
}

bool outbox_pending(Outbox* o) {
    Locked hold(o->lock);
    return o->size > 0;
}

bool outbox_stuck(Outbox* o, uint64_t nowMicros, uint64_t limitMicros) {
    Locked hold(o->lock);
    return o->stuckSinceMicros != 0 && nowMicros - o->stuckSinceMicros > limitMicros;
}

uint64_t outbox_stuckSince(Outbox* o) {
    Locked hold(o->lock);
    uint64_t since = o->stuckSinceMicros;
    if (since == 0) o->watched = false;
    return since;
}
