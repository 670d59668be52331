// packageprocessor.h - cuts one connection's TCP byte stream into packages.
//
// Bytes are fed in chunks of any size split at any point; complete frames
// are queued first-in first-out, an incomplete frame waits in the
// reassembly buffer. One mutex guards the four working operations, so one
// thread may feed a processor while another drains it.
#pragma once

#include "packagepool.h"

struct Mutex;

struct PProc {
    BYTE* data;             // reassembly buffer; leftover at its start
    UINT32 length;          // leftover bytes held
    UINT32 length_alloc;    // PPROC_ALLOCSIZE
    Package* packages;      // queue head (oldest)
    Package* packages_end;  // queue tail (newest)
    UINT32 packagecount;
    PPool* pool;
    Mutex* mutex;

    explicit PProc(UINT32 size);
    ~PProc();
    PProc(const PProc&) = delete;
    PProc& operator=(const PProc&) = delete;
};

extern "C" {
SERVERLIB_API PTR64 pproc_create();
// Not locked: no other call on the processor may overlap. Releases only
// the packages that are back in the pool.
SERVERLIB_API void pproc_delete(PTR64 pp);
SERVERLIB_API void pproc_incoming(PTR64 pp, const BYTE* incoming, UINT32 length);
// Oldest queued package, or 0 when the queue is empty.
SERVERLIB_API PTR64 pproc_nextPackage(PTR64 pp);
SERVERLIB_API PTR64 pproc_allocPackage(PTR64 pp, UINT32 length);
// A pack of 0 is ignored.
SERVERLIB_API void pproc_freePackage(PTR64 pp, PTR64 pack);
}
