/* SPDX-License-Identifier: MIT */
// list.h - a growable array of fixed-size elements.
//
// Elements are moved and compared as raw bytes; no constructor, destructor
// or comparison of T ever runs, and a list of pointers owns nothing they
// point to. Capacity grows in steps of GROW_AMOUNT slots. No index is
// checked and nothing is locked. The free operations do the work on the
// untyped PtrList; List<T> is a thin typed face over them.
#pragma once

#include "serverlib.h"

template <typename T>
struct List;

// The untyped list the free operations work on; a List<T> is one in memory.
typedef List<void*> PtrList;

// Makes `a` a list of `size` elements of `typeSize` bytes each, not cleared;
// storage `a` held is overwritten, not released.
SERVERLIB_API void ListInit(PtrList* a, UINT32 typeSize, UINT32 size);
// `a` must hold no storage: it is overwritten, not released.
SERVERLIB_API void ListCopy(PtrList* a, const PtrList* ta);
// Releases the storage: size and capacity 0.
SERVERLIB_API void ListClear(PtrList* a);
// Sets the capacity to exactly `capacity`; shrinking drops trailing elements.
SERVERLIB_API void ListReserve(PtrList* a, UINT32 capacity);
// Sets the size, growing the capacity to fit; added elements are not cleared.
SERVERLIB_API void ListResize(PtrList* a, UINT32 size);
// `data` points to one element's bytes; it may be one of this list's own
// elements, which is copied as it was before the call.
SERVERLIB_API void ListAppend(PtrList* a, const PTR data);
// Appends the elements of `ta` when both element sizes match, growing in
// steps of GROW_AMOUNT; otherwise does nothing. `ta` may be `a`.
SERVERLIB_API void ListAppend(PtrList* a, const PtrList& ta);
// `data` as for ListAppend.
SERVERLIB_API void ListInsert(PtrList* a, UINT32 index, const PTR data);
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

    // `size` elements, not cleared.
    explicit List(UINT32 size = 0) { ListInit(untyped(), sizeof(T), size); }
    // A copy of the elements' bytes.
    List(const List& other) { ListCopy(untyped(), other.untyped()); }
    // Releases the storage, never what the elements point to.
    ~List() { clear(); }

    // Replaces the elements with a copy of those of `other`.
    List& operator=(const List& other) {
        if (this != &other) {
            clear();
            ListCopy(untyped(), other.untyped());
        }
        return *this;
    }

    void clear() { ListClear(untyped()); }                                       // ListClear
    void resize(UINT32 size) { ListResize(untyped(), size); }                    // ListResize
    void reserve(UINT32 capacity) { ListReserve(untyped(), capacity); }          // ListReserve
    void append(const T& item) { ListAppend(untyped(), element(item)); }         // ListAppend of one element
    void append(const List& other) { ListAppend(untyped(), *other.untyped()); }  // ListAppend of a list
    void insert(UINT32 index, const T& item) { ListInsert(untyped(), index, element(item)); }  // ListInsert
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
