/* SPDX-License-Identifier: MIT */
// list.h - a growable array of fixed-size elements.
//
// Elements are moved and compared as raw bytes; no constructor, destructor
// or comparison of T ever runs, and a list of pointers owns nothing they
// point to. Capacity grows in steps of GROW_AMOUNT slots. No index is
// checked and nothing is locked. The free operations do the work on the
// untyped PtrList; List<T> is a thin typed face over them. The ones that
// return bool give false when memory runs out (serverlib.h, section 4).
#pragma once

#include "serverlib.h"

template <typename T>
struct List;

// The untyped list the free operations work on; a List<T> is one in memory.
typedef List<void*> PtrList;

// Makes `a` a list of `size` elements of `typeSize` bytes each, not cleared;
// storage `a` held is overwritten, not released.
SERVERLIB_API bool ListInit(PtrList* a, UINT32 typeSize, UINT32 size);
// `a` must hold no storage: it is overwritten, not released.
SERVERLIB_API bool ListCopy(PtrList* a, const PtrList* ta);
// Releases the storage: size and capacity 0.
SERVERLIB_API void ListClear(PtrList* a);
// Sets the capacity to exactly `capacity`; shrinking drops trailing elements.
SERVERLIB_API bool ListReserve(PtrList* a, UINT32 capacity);
// Sets the size, growing the capacity to fit; added elements are not cleared.
SERVERLIB_API bool ListResize(PtrList* a, UINT32 size);
// `data` points to one element's bytes; it may be one of this list's own
// elements, which is copied as it was before the call.
SERVERLIB_API bool ListAppend(PtrList* a, const PTR data);
// Appends the elements of `ta` when both element sizes match, growing in
// steps of GROW_AMOUNT; otherwise does nothing and returns false. `ta` may
// be `a`.
SERVERLIB_API bool ListAppend(PtrList* a, const PtrList& ta);
// `data` as for ListAppend.
SERVERLIB_API bool ListInsert(PtrList* a, UINT32 index, const PTR data);
// Removes one element; the ones after it move up.
SERVERLIB_API void ListRemoveAt(PtrList* a, UINT32 index);
// Position of the first element equal to the bytes at `data`, or -1.
SERVERLIB_API INT32 ListExists(const PtrList* a, const PTR data);
// Whether the `count` bytes at `mem0` and `mem1` are equal.
SERVERLIB_API bool MemEqual(const PTR mem0, const PTR mem1, UINT32 count);

// A list of T, laid out as a PtrList: each method runs the free operation
// of the same name.
template <typename T>
struct List {
    static constexpr UINT32 GROW_AMOUNT = 10;  // slots added when a full list grows

    T* m_data;          // the elements, or null with capacity 0
    UINT32 m_size;      // elements held
    UINT32 m_capacity;  // slots in m_data
    UINT32 m_typeSize;  // bytes of one element: sizeof(T)

    // `size` elements, not cleared; none when memory runs out.
    explicit List(UINT32 size = 0) { ListInit(untyped(), sizeof(T), size); }
    // A copy of the elements' bytes; empty when memory runs out.
    List(const List& other) { ListCopy(untyped(), other.untyped()); }
    // Releases the storage, never what the elements point to.
    ~List() { clear(); }

    // Replaces the elements with a copy of those of `other`; empty when
    // memory runs out.
    List& operator=(const List& other) {
        if (this != &other) {
            clear();
            ListCopy(untyped(), other.untyped());
        }
        return *this;
    }

    void clear() { ListClear(untyped()); }                                       // ListClear
    bool resize(UINT32 size) { return ListResize(untyped(), size); }                    // ListResize
    bool reserve(UINT32 capacity) { return ListReserve(untyped(), capacity); }          // ListReserve
    bool append(const T& item) { return ListAppend(untyped(), element(item)); }         // ListAppend of one element
    bool append(const List& other) { return ListAppend(untyped(), *other.untyped()); }  // ListAppend of a list
    bool insert(UINT32 index, const T& item) { return ListInsert(untyped(), index, element(item)); }  // ListInsert
    void removeAt(UINT32 index) { ListRemoveAt(untyped(), index); }                            // ListRemoveAt
    INT32 exists(const T& item) const { return ListExists(untyped(), element(item)); }         // ListExists

    UINT32 size() const { return m_size; }                     // elements held
    UINT32 capacity() const { return m_capacity; }             // slots before the next growth
    bool isEmpty() const { return m_size == 0; }               // whether no element is held
    T& operator[](UINT32 i) { return m_data[i]; }              // element i, not checked
    const T& operator[](UINT32 i) const { return m_data[i]; }  // element i, not checked

private:
    PtrList* untyped() { return reinterpret_cast<PtrList*>(this); }
    const PtrList* untyped() const { return reinterpret_cast<const PtrList*>(this); }
    static PTR element(const T& item) { return const_cast<T*>(&item); }
};
