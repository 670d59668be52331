// SPDX-License-Identifier: MIT
// list.cpp - the untyped list operations behind every List<T>.
//
// Byte counts and offsets are 32-bit; callers keep capacity times element
// size below 2^32.
#include "list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

BYTE* bytes(const PtrList* a) { return reinterpret_cast<BYTE*>(a->m_data); }

BYTE* slot(const PtrList* a, UINT32 index) { return bytes(a) + index * a->m_typeSize; }

void release(PtrList* a) { delete[] bytes(a); }

// Moves the elements into a new block of `capacity` slots, the first ones
// when it shrinks. The old block comes back unreleased, so that an element
// the caller still has to read stays valid.
BYTE* moveStorage(PtrList* a, UINT32 capacity) {
    BYTE* block = new BYTE[capacity * a->m_typeSize];
    BYTE* old = bytes(a);
    UINT32 size = 0;
    if (old != nullptr) {
        size = std::min(a->m_size, capacity);
        memcpy(block, old, size * a->m_typeSize);
    }
    a->m_data = reinterpret_cast<void**>(block);
    a->m_size = size;
    a->m_capacity = capacity;
    return old;
}

// Grows a full list by one step, as every single-element insertion does;
// returns the old storage for the caller to release, or null.
BYTE* growIfFull(PtrList* a) {
    if (a->m_size < a->m_capacity) return nullptr;
    return moveStorage(a, a->m_capacity + PtrList::GROW_AMOUNT);
}

// Whether the element at `data` shares bytes with the list's storage.
bool inStorage(const PtrList* a, const PTR data) {
    uintptr_t from = reinterpret_cast<uintptr_t>(data);
    uintptr_t start = reinterpret_cast<uintptr_t>(a->m_data);
    return from < start + uintptr_t{a->m_capacity} * a->m_typeSize && from + a->m_typeSize > start;
}

}  // namespace

void ListInit(PtrList* a, UINT32 typeSize, UINT32 size) {
    a->m_data = nullptr;
    a->m_size = 0;
    a->m_capacity = 0;
    a->m_typeSize = typeSize;
    if (size != 0) ListResize(a, size);
}

void ListCopy(PtrList* a, const PtrList* ta) {
    ListInit(a, ta->m_typeSize, 0);
    ListReserve(a, ta->m_capacity);
    a->m_size = ta->m_size;
    if (a->m_size != 0) memcpy(bytes(a), bytes(ta), a->m_size * a->m_typeSize);
}

void ListClear(PtrList* a) {
    if (a->m_data != nullptr) {
        release(a);
        a->m_data = nullptr;
    }
    a->m_size = 0;
    a->m_capacity = 0;
}

void ListReserve(PtrList* a, UINT32 capacity) {
    if (capacity == 0) {
        ListClear(a);
        return;
    }
    if (capacity == a->m_capacity) return;
    delete[] moveStorage(a, capacity);
}

void ListResize(PtrList* a, UINT32 size) {
    if (a->m_capacity < size) ListReserve(a, size);
    a->m_size = size;
}

// `data` may be one of the list's own elements: it is read before the old
// storage goes.
void ListAppend(PtrList* a, const PTR data) {
    BYTE* old = growIfFull(a);
    memmove(slot(a, a->m_size), data, a->m_typeSize);
    a->m_size++;
    delete[] old;
}

void ListAppend(PtrList* a, const PtrList& ta) {
    if (a->m_typeSize != ta.m_typeSize || ta.m_size == 0) return;
    // Read before growing: `ta` may be `a` itself.
    const UINT32 count = ta.m_size;
    const UINT32 needed = a->m_size + count;
    if (needed > a->m_capacity) {
        const UINT32 steps = (needed - a->m_capacity + PtrList::GROW_AMOUNT - 1) / PtrList::GROW_AMOUNT;
        ListReserve(a, a->m_capacity + steps * PtrList::GROW_AMOUNT);
    }
    memcpy(slot(a, a->m_size), bytes(&ta), count * a->m_typeSize);
    a->m_size = needed;
}

void ListInsert(PtrList* a, UINT32 index, const PTR data) {
    BYTE* old = growIfFull(a);
    BYTE* at = slot(a, index);
    BYTE* end = slot(a, a->m_size);
    if (inStorage(a, data)) {
        // The element may lie in the part that moves up: park a copy in the
        // free slot at the end, then rotate it down into place.
        memmove(end, data, a->m_typeSize);
        std::rotate(at, end, end + a->m_typeSize);
    } else {
        memmove(at + a->m_typeSize, at, static_cast<size_t>(end - at));
        memcpy(at, data, a->m_typeSize);
    }
    a->m_size++;
    delete[] old;
}

void ListRemoveAt(PtrList* a, UINT32 index) {
    memmove(slot(a, index), slot(a, index + 1), (a->m_size - index - 1) * a->m_typeSize);
    a->m_size--;
}

INT32 ListExists(const PtrList* a, const PTR data) {
    for (UINT32 i = 0; i < a->m_size; i++) {
        if (MemEqual(slot(a, i), data, a->m_typeSize)) return static_cast<INT32>(i);
    }
    return -1;
}

bool MemEqual(const PTR mem0, const PTR mem1, UINT32 count) {
    const BYTE* p = static_cast<const BYTE*>(mem0);
    const BYTE* q = static_cast<const BYTE*>(mem1);
    for (UINT32 i = 0; i < count; i++) {
        if (p[i] != q[i]) return false;
    }
    return true;
}
