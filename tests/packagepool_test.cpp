// SPDX-License-Identifier: MIT
#include "packagepool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// A class holds buffers of two to the power of its list number, so request 47 fits 64 bytes on
// list 6, while 48 leaves only 16 spare and moves to 128 on list 7. List 0 takes whatever is too
// big for the others and still gives 32768 bytes, so a caller must compare allocated with what it
// needs.
TEST(PackagePool, RequestsGoToTheSmallestClassWithMoreThan16SpareBytes) {
    struct Case {
        UINT32 smallest;  // requests from here to `largest` share a class
        UINT32 largest;
        UINT32 list;
        UINT32 allocated;
    };
    // The last rows make "request + 16" wrap to a small number in 32 bits.
    const Case cases[] = {
        {0, 15, 5, 32},
        {16, 47, 6, 64},
        {48, 111, 7, 128},
        {112, 239, 8, 256},
        {240, 495, 9, 512},
        {496, 1007, 10, 1024},
        {1008, 2031, 11, 2048},
        {2032, 4079, 12, 4096},
        {4080, 8175, 13, 8192},
        {8176, 16367, 14, 16384},
        {16368, 32751, 15, 32768},
        {32752, 65535 + 3, 0, 32768},
        {32768, 0xFFFFFFF0, 0, 32768},
        {0xFFFFFFF1, 0xFFFFFFFF, 0, 32768},
    };
    PPool* pool = ppool_create();
    for (const Case& c : cases) {
        // Only the two ends of each range are tried, as that is where a wrong comparison would
        // pick the neighbouring class.
        for (UINT32 request : {c.smallest, c.largest}) {
            SCOPED_TRACE(request);
            Package* pk = ppool_allocate(pool, request);
            EXPECT_EQ(pk->list, c.list);
            EXPECT_EQ(pk->allocated, c.allocated);
            // The link is for packages waiting in a list; one that is handed out must not point at
            // another.
            EXPECT_EQ(pk->next, nullptr);
            // The payload starts right behind the 3-byte header.
            EXPECT_EQ(pk->msg, pk->data + 3);
            EXPECT_FALSE(pk->is_encrypted);
            // Touch both buffers end to end: the sanitizer build checks their size.
            memset(pk->data, 0, pk->allocated);
            memset(pk->encrypted, 0, pk->allocated);
            ppool_free(pool, pk);
        }
    }
    ppool_delete(pool);
}

// The heap hands out what earlier users freed; a new package shows none of
// it. Every class, with blocks of its sizes dirtied and freed just before.
TEST(PackagePool, NewPackageIsAnEmptyFrameWithZeroedBuffers) {
    PPool* pool = ppool_create();
    for (UINT32 request : {0u, 16u, 48u, 112u, 240u, 496u, 1008u, 2032u, 4080u, 8176u, 16368u, 32752u}) {
        SCOPED_TRACE(request);
        // The expected size is worked out here by doubling from 32 until the request and its slack
        // fit or the cap is reached; request 48 passes 32 and 64 and ends at 128.
        UINT32 allocated = 32;
        while (allocated < PPOOL_MAXSIZE && allocated < request + PPOOL_SLACK) allocated *= 2;
        // The plain and the encrypted buffer can differ in size, so a dirty block of each size is
        // freed for the heap to hand out again.
        for (UINT32 size : {allocated, package_encryptedRoom(allocated)}) {
            BYTE* dirty = new BYTE[size];
            memset(dirty, 0xAB, size);
            delete[] dirty;
        }
        Package* pk = ppool_allocate(pool, request);
        // The counts below use the size worked out above, so a mismatch has to stop the test.
        ASSERT_EQ(pk->allocated, allocated);
        EXPECT_FALSE(pk->is_encrypted);
        EXPECT_EQ(package_getType(reinterpret_cast<PTR64>(pk)), 0u);
        EXPECT_EQ(package_getLength(reinterpret_cast<PTR64>(pk)), 0u);
        const UINT32 room = package_encryptedRoom(allocated);
        EXPECT_EQ(std::count(pk->data, pk->data + allocated, 0), static_cast<long>(allocated));
        // Read to its end: the sanitizer build checks the encrypted buffer's size too.
        EXPECT_EQ(std::count(pk->encrypted, pk->encrypted + room, 0), static_cast<long>(room));
        ppool_free(pool, pk);
    }
    ppool_delete(pool);
}

TEST(PackagePool, ReuseIsLastInFirstOutWithinAClass) {
    PPool* pool = ppool_create();
    Package* a = ppool_allocate(pool, 100);
    Package* b = ppool_allocate(pool, 100);
    // Request 20 belongs to the 64-byte class, while 100 belongs to the 128-byte one, so this
    // package must not turn up among the others.
    Package* other = ppool_allocate(pool, 20);
    ASSERT_NE(a, b);
    ppool_free(pool, a);
    ppool_free(pool, b);
    ppool_free(pool, other);
    // b was returned last and therefore comes out first.
    EXPECT_EQ(ppool_allocate(pool, 100), b);
    EXPECT_EQ(ppool_allocate(pool, 50), a) << "any request of the class is served from its list";
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(a->next, nullptr);
    // Both returned packages of this class are out again, so its list is empty and the pool has to
    // make a new one.
    Package* fresh = ppool_allocate(pool, 100);
    EXPECT_NE(fresh, a);
    EXPECT_NE(fresh, b);
    EXPECT_EQ(ppool_allocate(pool, 20), other);
    for (Package* pk : {a, b, fresh, other}) ppool_free(pool, pk);
    ppool_delete(pool);
}

TEST(PackagePool, ReusedPackageKeepsWhatItsLastUserLeft) {
    PPool* pool = ppool_create();
    Package* pk = ppool_allocate(pool, 10);
    // The length is given as 5 because the bytes contain a zero, where a string copy would stop.
    memcpy(pk->data, "\x07\x02\x00hi", 5);
    pk->is_encrypted = true;
    ppool_free(pool, pk);
    ASSERT_EQ(ppool_allocate(pool, 10), pk);
    // Neither the flag nor the bytes are reset on reuse, so whoever takes a package must set what
    // it relies on.
    EXPECT_TRUE(pk->is_encrypted);
    EXPECT_EQ(memcmp(pk->data, "\x07\x02\x00hi", 5), 0);
    ppool_free(pool, pk);
    ppool_delete(pool);
}

TEST(PackagePool, ForeignPackageJoinsTheListOfItsIndex) {
    PPool* maker = ppool_create();
    PPool* taker = ppool_create();
    Package* pk = ppool_allocate(maker, 3000);
    ppool_free(taker, pk);
    // The list is chosen by the index stored in the package, 12 for a request of 3000, and not by
    // which pool made it.
    EXPECT_EQ(taker->m_Pools[pk->list], pk);
    EXPECT_EQ(maker->m_Pools[pk->list], nullptr);
    EXPECT_EQ(ppool_allocate(taker, 3000), pk);
    // Taking the package removed it from the list, so it has to go back before the pools are
    // deleted.
    ppool_free(taker, pk);
    ppool_delete(maker);
    ppool_delete(taker);
}

TEST(PackagePool, DeleteLeavesPackagesThatAreOut) {
    PPool* pool = ppool_create();
    Package* out = ppool_allocate(pool, 500);
    Package* back = ppool_allocate(pool, 500);
    // Only this one is in the list when the pool is deleted; the other stays with its holder.
    ppool_free(pool, back);
    ppool_delete(pool);

    // Still a live package: usable, and another pool can take it over.
    memset(out->data, 1, out->allocated);
    // The package keeps its buffers, size and list index without its first pool, which is all
    // another pool needs to take it in and hand it out for the same request.
    PPool* heir = ppool_create();
    ppool_free(heir, out);
    ASSERT_EQ(ppool_allocate(heir, 500), out);
    EXPECT_EQ(out->allocated, 1024u);
    EXPECT_EQ(out->data[0], 1);
    EXPECT_EQ(out->data[out->allocated - 1], 1);
    ppool_free(heir, out);
    ppool_delete(heir);
}

}  // namespace
