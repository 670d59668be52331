// outbox.cpp - a ring of bytes in front of a non-blocking socket.
#include "outbox.h"

#include <serverlib/mutex.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "wire.h"

namespace {

// Sends from the ring until it is empty or the socket takes no more.
void drain(Outbox* o, Socket* s) {
    while (o->size > 0 && !o->broken) {
        UINT32 run = std::min(o->size, OUTBOX_BYTES - o->head);
        INT32 sent = sock_send(handle(s), o->ring.get() + o->head, run);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (sent <= 0) {
            o->broken = true;
            o->size = 0;
            break;
        }
        o->head = (o->head + static_cast<UINT32>(sent)) % OUTBOX_BYTES;
        o->size -= static_cast<UINT32>(sent);
    }
    if (o->size == 0) o->head = 0;  // start again on the pages already in use
    if (o->size <= OUTBOX_BYTES / 2) o->fullSinceMicros = 0;
}

void append(Outbox* o, const BYTE* data, UINT32 length) {
    UINT32 tail = (o->head + o->size) % OUTBOX_BYTES;
    UINT32 first = std::min(length, OUTBOX_BYTES - tail);
    std::memcpy(o->ring.get() + tail, data, first);
    std::memcpy(o->ring.get(), data + first, length - first);
    o->size += length;
}

}  // namespace

void outbox_create(Outbox* o) {
    o->ring.reset(new BYTE[OUTBOX_BYTES]);
    o->lock = mutex_create();
    if (o->lock == 0) throw std::bad_alloc();
}

void outbox_delete(Outbox* o) {
    if (o->lock != 0) mutex_delete(o->lock);
    o->lock = 0;
}

bool outbox_put(Outbox* o, Socket* s, const BYTE* frame, UINT32 length, uint64_t nowMicros) {
    mutex_wait(o->lock);
    bool fits = !o->broken && length <= OUTBOX_BYTES - o->size;
    if (fits) {
        append(o, frame, length);
        drain(o, s);
    } else if (o->fullSinceMicros == 0) {
        o->fullSinceMicros = nowMicros;
    }
    fits = fits && !o->broken;
    mutex_release(o->lock);
    return fits;
}

void outbox_flush(Outbox* o, Socket* s) {
    mutex_wait(o->lock);
    drain(o, s);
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
    bool stuck = (o->fullSinceMicros != 0 && nowMicros - o->fullSinceMicros > limitMicros);
    mutex_release(o->lock);
    return stuck;
}
