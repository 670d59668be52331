// SPDX-License-Identifier: MIT
// list.cpp - the untyped list operations behind every List<T>.
//
// Byte counts and offsets are 32-bit; callers keep capacity times element
// size below 2^32. Storage comes from the non-throwing allocator: a refusal
// must reach the caller as false, not as an exception.
#include "list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

BYTE* bytes(const PtrList* a) { return reinterpret_cast<BYTE*>(a->m_data); }

BYTE* slot(const PtrList* a, UINT32 index) { return bytes(a) + index * a->m_typeSize; }

void release(PtrList* a) { delete[] bytes(a); }

// Moves the elements into a new block of `capacity` slots, the first ones
// when it shrinks. The old block comes back unreleased in *old, so that an
// element the caller still has to read stays valid. False, with the list
// unchanged, when memory runs out.
bool moveStorage(PtrList* a, UINT32 capacity, BYTE** oldBlock) {
    BYTE* block = new (std::nothrow) BYTE[capacity * a->m_typeSize];
    if (block == nullptr) return false;
    BYTE* old = bytes(a);
    UINT32 size = 0;
    if (old != nullptr) {
        size = std::min(a->m_size, capacity);
        memcpy(block, old, size * a->m_typeSize);
    }
    a->m_data = reinterpret_cast<void**>(block);
    a->m_size = size;
    a->m_capacity = capacity;
    *oldBlock = old;
    return true;
}

// Grows a full list by one step, as every single-element insertion does;
// *old gets the storage for the caller to release, or null. False, with
// the list unchanged, when memory runs out.
bool growIfFull(PtrList* a, BYTE** old) {
    *old = nullptr;
    return a->m_size < a->m_capacity || moveStorage(a, a->m_capacity + PtrList::GROW_AMOUNT, old);
}

// Whether the element at `data` shares bytes with the list's storage.
bool inStorage(const PtrList* a, const PTR data) {
    uintptr_t from = reinterpret_cast<uintptr_t>(data);
    uintptr_t start = reinterpret_cast<uintptr_t>(a->m_data);
    return from < start + uintptr_t{a->m_capacity} * a->m_typeSize && from + a->m_typeSize > start;
}

}  // namespace

bool ListInit(PtrList* a, UINT32 typeSize, UINT32 size) {
    a->m_data = nullptr;
    a->m_size = 0;
    a->m_capacity = 0;
    a->m_typeSize = typeSize;
    return size == 0 || ListResize(a, size);
}

bool ListCopy(PtrList* a, const PtrList* ta) {
    ListInit(a, ta->m_typeSize, 0);
    if (!ListReserve(a, ta->m_capacity)) return false;
    a->m_size = ta->m_size;
    if (a->m_size != 0) memcpy(bytes(a), bytes(ta), a->m_size * a->m_typeSize);
    return true;
}

void ListClear(PtrList* a) {
    if (a->m_data != nullptr) {
        release(a);
        a->m_data = nullptr;
    }
    a->m_size = 0;
    a->m_capacity = 0;
}

bool ListReserve(PtrList* a, UINT32 capacity) {
    if (capacity == 0) {
        ListClear(a);
        return true;
    }
    if (capacity == a->m_capacity) return true;
    BYTE* old = nullptr;
    if (!moveStorage(a, capacity, &old)) return false;
    delete[] old;
    return true;
}

bool ListResize(PtrList* a, UINT32 size) {
    if (a->m_capacity < size && !ListReserve(a, size)) return false;
    a->m_size = size;
    return true;
}

// `data` may be one of the list's own elements: it is read before the old
// storage goes.
bool ListAppend(PtrList* a, const PTR data) {
    BYTE* old = nullptr;
    if (!growIfFull(a, &old)) return false;
    memmove(slot(a, a->m_size), data, a->m_typeSize);
    a->m_size++;
    delete[] old;
    return true;
}

bool ListAppend(PtrList* a, const PtrList& ta) {
    if (a->m_typeSize != ta.m_typeSize) return false;
    if (ta.m_size == 0) return true;
    // Read before growing: `ta` may be `a` itself.
    const UINT32 count = ta.m_size;
    const UINT32 needed = a->m_size + count;
    if (needed > a->m_capacity) {
        const UINT32 steps = (needed - a->m_capacity + PtrList::GROW_AMOUNT - 1) / PtrList::GROW_AMOUNT;
        if (!ListReserve(a, a->m_capacity + steps * PtrList::GROW_AMOUNT)) return false;
    }
    memcpy(slot(a, a->m_size), bytes(&ta), count * a->m_typeSize);
    a->m_size = needed;
    return true;
}

bool ListInsert(PtrList* a, UINT32 index, const PTR data) {
    BYTE* old = nullptr;
    if (!growIfFull(a, &old)) return false;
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
    return true;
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
