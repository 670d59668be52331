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

typedef List<void*> PtrList;

SERVERLIB_API void ListInit(PtrList* a, UINT32 typeSize, UINT32 size);
// `a` must hold no storage: it is overwritten, not released.
SERVERLIB_API void ListCopy(PtrList* a, const PtrList* ta);
SERVERLIB_API void ListClear(PtrList* a);
// Sets the capacity to exactly `capacity`; shrinking drops trailing elements.
SERVERLIB_API void ListReserve(PtrList* a, UINT32 capacity);
SERVERLIB_API void ListResize(PtrList* a, UINT32 size);
// `data` points to one element's bytes; it may be one of this list's own
// elements, which is copied as it was before the call.
SERVERLIB_API void ListAppend(PtrList* a, const PTR data);
// Appends the elements of `ta` when both element sizes match, growing in
// steps of GROW_AMOUNT; otherwise does nothing. `ta` may be `a`.
SERVERLIB_API void ListAppend(PtrList* a, const PtrList& ta);
// `data` as for ListAppend.
SERVERLIB_API void ListInsert(PtrList* a, UINT32 index, const PTR data);
SERVERLIB_API void ListRemoveAt(PtrList* a, UINT32 index);
// Position of the first element equal to the bytes at `data`, or -1.
SERVERLIB_API INT32 ListExists(const PtrList* a, const PTR data);
SERVERLIB_API bool MemEqual(const PTR mem0, const PTR mem1, UINT32 count);

template <typename T>
struct List {
    static constexpr UINT32 GROW_AMOUNT = 10;

    T* m_data;
    UINT32 m_size;
    UINT32 m_capacity;
    UINT32 m_typeSize;

    explicit List(UINT32 size = 0) { ListInit(untyped(), sizeof(T), size); }
    List(const List& other) { ListCopy(untyped(), other.untyped()); }
    ~List() { clear(); }

    List& operator=(const List& other) {
        if (this != &other) {
            clear();
            ListCopy(untyped(), other.untyped());
        }
        return *this;
    }

    void clear() { ListClear(untyped()); }
    void resize(UINT32 size) { ListResize(untyped(), size); }
    void reserve(UINT32 capacity) { ListReserve(untyped(), capacity); }
    void append(const T& item) { ListAppend(untyped(), element(item)); }
    void append(const List& other) { ListAppend(untyped(), *other.untyped()); }
    void insert(UINT32 index, const T& item) { ListInsert(untyped(), index, element(item)); }
    void removeAt(UINT32 index) { ListRemoveAt(untyped(), index); }
    INT32 exists(const T& item) const { return ListExists(untyped(), element(item)); }

    UINT32 size() const { return m_size; }
    UINT32 capacity() const { return m_capacity; }
    bool isEmpty() const { return m_size == 0; }
    T& operator[](UINT32 i) { return m_data[i]; }
    const T& operator[](UINT32 i) const { return m_data[i]; }

private:
    PtrList* untyped() { return reinterpret_cast<PtrList*>(this); }
    const PtrList* untyped() const { return reinterpret_cast<const PtrList*>(this); }
    static PTR element(const T& item) { return const_cast<T*>(&item); }
};
