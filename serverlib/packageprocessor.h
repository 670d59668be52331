/* SPDX-License-Identifier: MIT */
// packageprocessor.h - cuts one connection's TCP byte stream into packages.
//
// Bytes are fed in chunks of any size split at any point; complete frames
// are queued first-in first-out. No received byte is dropped: every frame
// of up to PPOOL_MAXSIZE bytes comes out as one package whatever the
// chunking, so the queued packages are the same for every split of a
// stream. A longer frame fits no package; its bytes are skipped as they
// arrive and the stream goes on at the next frame. So are those of a frame
// for which memory runs out: the stream loses that frame, never its place.
//
// An incomplete frame waits in two places: until its 3-byte header is
// complete, in the reassembly buffer; from then on in its own package,
// taken from the pool at once and filled straight from the caller's chunks,
// so each frame is copied once and a frame longer than the reassembly
// buffer needs no room in it.
//
// One mutex guards the four working operations, so one thread may feed a
// processor while another drains it. In the steady state nothing is
// allocated: packages come from the pool and the buffer never grows.
// The pproc_ operations are declared in serverlib.h.
#pragma once

#include "packagepool.h"

struct Mutex;

// A pproc_ handle's record: one connection's stream.
struct PProc {
    BYTE* data;             // reassembly buffer; leftover at its start
    UINT32 length;          // leftover bytes held: an incomplete header, so below 3
    UINT32 length_alloc;    // PPROC_ALLOCSIZE
    Package* packages;      // queue head (oldest)
    Package* packages_end;  // queue tail (newest)
    UINT32 packagecount;    // packages queued
    PPool* pool;            // where the packages come from and go back to
    Mutex* mutex;           // guards the four working operations
    Package* partial;       // frame with a known header still being filled; not queued
    UINT32 partial_filled;  // bytes of `partial` received so far
    UINT32 partial_length;  // its whole frame length
    UINT32 skip;            // bytes still to discard of a frame too long for any package

    // Never throws: a buffer or pool that memory did not allow stays null.
    explicit PProc(UINT32 size) noexcept;
    // Gives a partially filled package back to the pool, then deletes the
    // pool (and so every package in it) and the buffer.
    ~PProc();
    PProc(const PProc&) = delete;
    PProc& operator=(const PProc&) = delete;
};
