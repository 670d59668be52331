// SPDX-License-Identifier: MIT
// packagepool.cpp - free lists of packages by power-of-two size class.
#include "packagepool.h"

#include <new>

namespace {

constexpr int kLargestClass = 15;
static_assert(UINT32{1} << kLargestClass == PPOOL_MAXSIZE, "the largest class holds the largest package");
constexpr int kOversizeList = 0;

// Smallest class c with size + PPOOL_SLACK <= 2^c; list 0 with the largest
// buffers when none fits. 64-bit so that sizes near 2^32 cannot wrap into a
// small class.
int getList(UINT32 size, UINT32* allocate) {
    uint64_t needed = uint64_t{size} + PPOOL_SLACK - 1;
    int c = 64 - __builtin_clzll(needed);  // bit width: 2^(c-1) <= needed < 2^c
    if (c > kLargestClass) {
        *allocate = UINT32{1} << kLargestClass;
        return kOversizeList;
    }
    *allocate = UINT32{1} << c;
    return c;
}

// A new package, or null when memory runs out for its record or a buffer.
// Out of line, so that reuse, the steady state, saves no registers for it.
__attribute__((noinline)) Package* makePackage(UINT32 allocate, int list) {
    Package* pack = new (std::nothrow) Package(static_cast<int>(allocate), list);
    if (pack != nullptr && pack->data == nullptr) {
        delete pack;
        return nullptr;
    }
    return pack;
}

}  // namespace

PPool* ppool_create() { return new (std::nothrow) PPool(); }

Package* ppool_allocate(PPool* p, UINT32 size) {
    UINT32 allocate;
    int list = getList(size, &allocate);
    Package* pack = p->m_Pools[list];
    if (pack == nullptr) return makePackage(allocate, list);
    p->m_Pools[list] = pack->next;
    pack->next = nullptr;
    return pack;
}

void ppool_free(PPool* p, Package* pack) {
    pack->next = p->m_Pools[pack->list];
    p->m_Pools[pack->list] = pack;
}

void ppool_delete(PPool* p) {
    if (p == nullptr) return;
    for (Package* head : p->m_Pools) {
        while (head != nullptr) {
            Package* next = head->next;
            delete head;
            head = next;
        }
    }
    delete p;
}
