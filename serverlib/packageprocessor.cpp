// SPDX-License-Identifier: MIT
// packageprocessor.cpp - framing of a received byte stream into a package queue.
#include "packageprocessor.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "internal.h"

namespace {

constexpr UINT32 kHeaderBytes = PACKAGE_HEADER_SIZE;

// Whole frame length announced by a complete header.
UINT32 frameLength(const BYTE* header) {
    UINT16 size;
    memcpy(&size, header + offsetof(PackageHeader, size), sizeof size);
    return kHeaderBytes + size;
}

UINT32 remaining(const BYTE* at, const BYTE* end) { return static_cast<UINT32>(end - at); }

void addPackage(PProc* pp, Package* pack) {
    if (pp->packages_end != nullptr) {
        pp->packages_end->next = pack;
    } else {
        pp->packages = pack;
    }
    pp->packages_end = pack;
    ++pp->packagecount;
}

// A package holding the first `have` bytes of a frame of `total` bytes, or
// null when no package can hold the frame: it is too long for any, or memory
// ran out. Such a frame is skipped, so the stream stays in step.
Package* packageFor(PProc* pp, const BYTE* from, UINT32 have, UINT32 total) {
    if (total > PPOOL_MAXSIZE) return nullptr;
    Package* pack = ppool_allocate(pp->pool, total);
    if (pack == nullptr) return nullptr;
    memcpy(pack->data, from, have);
    package_framed(pack);
    return pack;
}

// Starts a frame of `total` bytes whose first `have` bytes (at least its
// header) are at `from`: one that gets no package is marked to be skipped,
// any other is queued once all its bytes are in.
void beginFrame(PProc* pp, const BYTE* from, UINT32 have, UINT32 total) {
    Package* pack = packageFor(pp, from, have, total);
    if (pack == nullptr) {
        pp->skip = total - have;
        return;
    }
    if (have == total) {
        addPackage(pp, pack);
        return;
    }
    pp->partial = pack;
    pp->partial_filled = have;
    pp->partial_length = total;
}

// Completes a held header from the chunk; once it is whole, its frame begins.
const BYTE* finishHeader(PProc* pp, const BYTE* at, const BYTE* end) {
    if (pp->length == 0) return at;
    UINT32 take = std::min(kHeaderBytes - pp->length, remaining(at, end));
    memcpy(pp->data + pp->length, at, take);
    pp->length += take;
    if (pp->length == kHeaderBytes) {
        pp->length = 0;
        beginFrame(pp, pp->data, kHeaderBytes, frameLength(pp->data));
    }
    return at + take;
}

// Feeds the chunk to the frame in progress: bytes to skip or a package to fill.
const BYTE* continueFrame(PProc* pp, const BYTE* at, const BYTE* end) {
    if (pp->skip != 0) {
        UINT32 take = std::min(pp->skip, remaining(at, end));
        pp->skip -= take;
        return at + take;
    }
    if (pp->partial == nullptr) return at;
    UINT32 take = std::min(pp->partial_length - pp->partial_filled, remaining(at, end));
    memcpy(pp->partial->data + pp->partial_filled, at, take);
    pp->partial_filled += take;
    if (pp->partial_filled == pp->partial_length) {
        addPackage(pp, pp->partial);
        pp->partial = nullptr;
    }
    return at + take;
}

// Cuts every complete frame straight from the chunk; returns where the
// first incomplete one starts.
const BYTE* readPackages(PProc* pp, const BYTE* at, const BYTE* end) {
    while (remaining(at, end) >= kHeaderBytes) {
        UINT32 total = frameLength(at);
        if (total > remaining(at, end)) break;
        if (Package* pack = packageFor(pp, at, total, total)) addPackage(pp, pack);
        at += total;
    }
    return at;
}

// Keeps the incomplete tail of a chunk: a partial header in the buffer,
// anything longer as the start of its frame.
void holdTail(PProc* pp, const BYTE* at, const BYTE* end) {
    UINT32 rest = remaining(at, end);
    if (rest >= kHeaderBytes) {
        beginFrame(pp, at, rest, frameLength(at));
    } else if (rest != 0) {
        memcpy(pp->data, at, rest);
        pp->length = rest;
    }
}

}  // namespace

PProc::PProc(UINT32 size) noexcept
    : data(new (std::nothrow) BYTE[size]),
      length(0),
      length_alloc(size),
      packages(nullptr),
      packages_end(nullptr),
      packagecount(0),
      pool(ppool_create()),
      mutex(nullptr),
      partial(nullptr),
      partial_filled(0),
      partial_length(0),
      skip(0) {}

PProc::~PProc() {
    if (partial != nullptr) ppool_free(pool, partial);
    delete[] data;
    ppool_delete(pool);
}

PTR64 pproc_create() {
    PProc* pp = new (std::nothrow) PProc(PPROC_ALLOCSIZE);
    if (pp == nullptr) return 0;
    pp->mutex = newMutex();
    if (pp->data == nullptr || pp->pool == nullptr || pp->mutex == nullptr) {
        pproc_delete(handleOf(pp));
        return 0;
    }
    return handleOf(pp);
}

void pproc_delete(PTR64 pp) {
    PProc* proc = record<PProc>(pp);
    if (proc == nullptr) return;
    deleteMutex(proc->mutex);
    delete proc;
}

void pproc_incoming(PTR64 pp, const BYTE* incoming, UINT32 length) {
    PProc* proc = record<PProc>(pp);
    MutexLock hold(proc->mutex);
    if (length == 0) return;
    const BYTE* end = incoming + length;
    const BYTE* at = finishHeader(proc, incoming, end);
    at = continueFrame(proc, at, end);
    at = readPackages(proc, at, end);
    holdTail(proc, at, end);
}

PTR64 pproc_nextPackage(PTR64 pp) {
    PProc* proc = record<PProc>(pp);
    MutexLock hold(proc->mutex);
    Package* head = proc->packages;
    if (head == nullptr) return 0;
    proc->packages = head->next;
    if (proc->packages == nullptr) proc->packages_end = nullptr;
    --proc->packagecount;
    head->next = nullptr;
    return handleOf(head);
}

PTR64 pproc_allocPackage(PTR64 pp, UINT32 length) {
    PProc* proc = record<PProc>(pp);
    MutexLock hold(proc->mutex);
    return handleOf(ppool_allocate(proc->pool, length));
}

void pproc_freePackage(PTR64 pp, PTR64 pack) {
    if (pack == 0) return;
    PProc* proc = record<PProc>(pp);
    MutexLock hold(proc->mutex);
    ppool_free(proc->pool, record<Package>(pack));
}
