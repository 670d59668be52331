/* SPDX-License-Identifier: MIT */
// packagepool.h - recycles packages by power-of-two size class.
//
// List c (5..15) holds packages with 2^c-byte buffers; a request goes to the
// smallest class that leaves at least PPOOL_SLACK spare bytes. List 0 serves
// requests no class fits, with PPOOL_MAXSIZE-byte buffers. Reuse is LIFO and no
// package goes back to the allocator before the pool is deleted.
// Not thread-safe: the owning processor serialises every call. These are
// C++ exports; a C host reaches packages through a processor (pproc_).
#pragma once

#include "package.h"

// A pool of packages: one free list per size class.
struct PPool {
    Package* m_Pools[16];  // free-list heads, chained through Package::next
};

// Null when memory runs out.
SERVERLIB_API PPool* ppool_create();
// Buffers hold at least size + PPOOL_SLACK bytes for size up to
// PPOOL_MAXSIZE - PPOOL_SLACK, else PPOOL_MAXSIZE bytes. A new package is
// zeroed (an empty frame of type 0, not encrypted); a reused one keeps its
// contents and is_encrypted as last left. Null when the class has no free
// package and memory runs out for a new one; no list changes.
SERVERLIB_API Package* ppool_allocate(PPool* p, UINT32 size);
SERVERLIB_API void ppool_free(PPool* p, Package* pack);
// Destroys the pooled packages and the pool; packages that are out stay.
// A null pool is ignored.
SERVERLIB_API void ppool_delete(PPool* p);
