// SPDX-License-Identifier: MIT
// Memory running out inside an exported call: the call gives its family's
// failure value, keeps no half-built record, and the object it works on
// goes on working. Nothing may reach a C caller as an exception.
//
// Each allocation an operation asks for is refused in turn (see
// support/allocator_hooks.h for which ones a build can refuse). One test
// also caps the address space, so that the system allocator itself fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "crypt.h"
#include "list.h"
#include "mutex.h"
#include "packageprocessor.h"
#include "server.h"
#include "support/address_cap.h"
#include "support/allocator_hooks.h"
#include "support/reference_framer.h"
#include "thread.h"
#include "threadpool.h"

namespace {

using alloc_hooks::allocationsDuring;
using reference::Frame;

void nothing(void*) {}

TEST(OutOfMemory, CreateReturnsZeroAndKeepsNothing) {
    struct Case {
        const char* name;
        PTR64 (*create)();
        void (*destroy)(PTR64);
    };
    const Case cases[] = {
        {"pproc", pproc_create, pproc_delete},
        {"ppool", [] { return reinterpret_cast<PTR64>(ppool_create()); },
         [](PTR64 h) { ppool_delete(reinterpret_cast<PPool*>(h)); }},
        {"mutex", mutex_create, mutex_delete},
        {"thread", [] { return thread_create(nothing, nullptr); }, thread_delete},
        {"threadpool", [] { return threadpool_create(0); }, threadpool_delete},
        {"sock", [] { return sock_create(PROTOCOL_TCP); }, sock_delete},
        {"server", server_create, server_delete},
        {"client", client_create, client_delete},
        {"crypt_aes", [] { return crypt_aes_create(128, 128); }, crypt_aes_destroy},
    };
    for (const Case& c : cases) {
        for (long n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << c.name << ", allocation " << n << " refused");
            const long before = alloc_hooks::live;
            PTR64 h = 0;
            bool reached = allocationsDuring([&] { h = c.create(); }, n) >= n;
            if (!reached) {
                EXPECT_NE(h, 0);
                c.destroy(h);
                EXPECT_EQ(alloc_hooks::live, before);
                break;
            }
            EXPECT_EQ(h, 0);
            EXPECT_EQ(alloc_hooks::live, before);
        }
    }
}

TEST(OutOfMemory, AllocPackageReturnsZeroAndTheNextRequestIsServed) {
    PTR64 pp = pproc_create();
    for (long n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
        const long before = alloc_hooks::live;
        PTR64 pack = 0;
        if (allocationsDuring([&] { pack = pproc_allocPackage(pp, 100); }, n) < n) {
            ASSERT_NE(pack, 0);
            EXPECT_GE(reinterpret_cast<Package*>(pack)->allocated, 117u);
            pproc_freePackage(pp, pack);
            break;
        }
        EXPECT_EQ(pack, 0);
        EXPECT_EQ(alloc_hooks::live, before);
    }
    pproc_delete(pp);
}

// A full list (capacity 10, ten elements): each operation that must grow it
// gives false when its one allocation is refused, and leaves every element,
// the size and the capacity as they were; given the memory, it succeeds.
TEST(OutOfMemory, ListOperationsReturnFalseAndChangeNothing) {
    struct Case {
        const char* name;
        bool (*run)(List<int>& l, const List<int>& more);
    };
    const Case cases[] = {
        {"append", [](List<int>& l, const List<int>&) { return l.append(99); }},
        {"append a list", [](List<int>& l, const List<int>& more) { return l.append(more); }},
        {"append itself", [](List<int>& l, const List<int>&) { return l.append(l); }},
        {"insert", [](List<int>& l, const List<int>&) { return l.insert(3, 99); }},
        {"reserve", [](List<int>& l, const List<int>&) { return l.reserve(40); }},
        {"resize", [](List<int>& l, const List<int>&) { return l.resize(25); }},
    };
    const List<int> more(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List<int> l;
        for (int v = 0; v < 10; ++v) l.append(v);
        ASSERT_EQ(l.capacity(), 10u);
        const int* storage = &l[0];
        const long before = alloc_hooks::live;
        bool ok = true;
        allocationsDuring([&] { ok = c.run(l, more); }, 1);
        EXPECT_FALSE(ok);
        EXPECT_EQ(l.size(), 10u);
        EXPECT_EQ(l.capacity(), 10u);
        EXPECT_EQ(&l[0], storage);
        for (int v = 0; v < 10; ++v) EXPECT_EQ(l[static_cast<UINT32>(v)], v);
        EXPECT_EQ(alloc_hooks::live, before);
        EXPECT_TRUE(c.run(l, more));
        EXPECT_GT(l.capacity(), 10u);
    }
}

// Construction and copies that get no storage give an empty list of the
// right element size, which takes elements once memory is there again.
TEST(OutOfMemory, ListWithoutStorageIsEmptyAndUsable) {
    List<int> source;
    for (int v = 0; v < 4; ++v) source.append(v);
    const long before = alloc_hooks::live;
    std::unique_ptr<List<int>> sized, copied;
    PtrList freeCopy;
    bool copiedFree = true;
    allocationsDuring([&] { sized.reset(new List<int>(5)); }, 2);
    allocationsDuring([&] { copied.reset(new List<int>(source)); }, 2);
    allocationsDuring([&] { copiedFree = ListCopy(&freeCopy, reinterpret_cast<const PtrList*>(&source)); }, 1);
    EXPECT_FALSE(copiedFree);
    for (const PtrList* l : {reinterpret_cast<const PtrList*>(sized.get()),
                             reinterpret_cast<const PtrList*>(copied.get()),
                             static_cast<const PtrList*>(&freeCopy)}) {
        EXPECT_EQ(l->m_size, 0u);
        EXPECT_EQ(l->m_capacity, 0u);
        EXPECT_EQ(l->m_data, nullptr);
        EXPECT_EQ(l->m_typeSize, sizeof(int));
    }
    EXPECT_EQ(alloc_hooks::live, before + 2);  // the two List records
    EXPECT_TRUE(copied->append(7));
    EXPECT_EQ((*copied)[0], 7);
}

// Frames of several classes, fed whole, as complete frames in one chunk,
// and in pieces that leave headers and payloads incomplete between calls.
TEST(OutOfMemory, FrameWithoutPackageIsSkippedAndTheStreamStaysInStep) {
    std::vector<uint8_t> stream;
    const size_t payloads[] = {10, 300, 20000, 0, 40};
    for (size_t size : payloads) {
        stream.push_back(static_cast<uint8_t>(size));
        stream.push_back(static_cast<uint8_t>(size));
        stream.push_back(static_cast<uint8_t>(size >> 8));
        for (size_t i = 0; i < size; ++i) stream.push_back(static_cast<uint8_t>(i * 13 + size));
    }
    const std::vector<Frame> all = reference::cutFrames(stream.data(), stream.size());
    for (size_t chunk : {stream.size(), size_t{1}, size_t{1000}}) {
        std::set<size_t> skipped;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "chunks of " << chunk << ", allocation " << n << " refused");
            const long before = alloc_hooks::live;
            PTR64 pp = pproc_create();
            bool reached = allocationsDuring([&] {
                for (size_t at = 0; at < stream.size(); at += chunk) {
                    pproc_incoming(pp, stream.data() + at, static_cast<UINT32>(std::min(chunk, stream.size() - at)));
                }
            }, n) >= n;
            std::vector<Frame> got;
            reference::drainFrames(pp, &got);
            pproc_delete(pp);
            if (!reached) {
                EXPECT_EQ(got, all);
                break;
            }
            // Exactly one frame is missing; the others are whole and in order.
            ASSERT_EQ(got.size(), all.size() - 1);
            size_t missing = std::mismatch(got.begin(), got.end(), all.begin(), all.end()).second - all.begin();
            EXPECT_TRUE(std::equal(got.begin() + missing, got.end(), all.begin() + missing + 1));
            std::vector<Frame>().swap(got);
            EXPECT_EQ(alloc_hooks::live, before);
            skipped.insert(missing);
        }
        EXPECT_EQ(skipped.size(), all.size()) << "every frame's package was refused once";
    }
}

// The system allocator itself runs dry: long frames keep arriving and are
// never drained, until a package can no longer be had.
TEST(OutOfMemoryPlainOnly, CappedAddressSpaceSkipsFramesAndKeepsServing) {
    if (!kAddressCapWorks) GTEST_SKIP() << "sanitizer runtimes need unbounded address space";
    std::vector<uint8_t> big(3 + 30000, 0x5a);
    big[0] = 1;
    big[1] = static_cast<uint8_t>(30000);
    big[2] = static_cast<uint8_t>(30000 >> 8);
    const std::vector<uint8_t> small = {2, 4, 0, 'p', 'i', 'n', 'g'};
    PTR64 pp = pproc_create();
    PTR64 spare = pproc_allocPackage(pp, static_cast<UINT32>(small.size()));
    pproc_freePackage(pp, spare);  // its class can be served without the allocator
    PProc* proc = reinterpret_cast<PProc*>(pp);

    constexpr UINT32 kMostFrames = 4096;  // 256 MiB: far beyond the cap
    UINT32 queued = 0;
    {
        AddressCap cap;
        ASSERT_TRUE(cap.active());
        for (; queued < kMostFrames; ++queued) {
            pproc_incoming(pp, big.data(), static_cast<UINT32>(big.size()));
            if (proc->packagecount == queued) break;  // no package for this one
        }
        pproc_incoming(pp, small.data(), static_cast<UINT32>(small.size()));
    }
    ASSERT_LT(queued, kMostFrames) << "the cap never refused a package";
    pproc_incoming(pp, big.data(), static_cast<UINT32>(big.size()));

    std::vector<Frame> expected(queued, big);
    expected.push_back(small);
    expected.push_back(big);
    std::vector<Frame> got;
    reference::drainFrames(pp, &got);
    EXPECT_EQ(got, expected);
    pproc_delete(pp);
}

}  // namespace
