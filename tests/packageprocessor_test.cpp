// SPDX-License-Identifier: MIT
#include "packageprocessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/reference_framer.h"

namespace {

// A frame as the tests compare it. The length field of the wire form is not kept, because
// payload.size() stands for it.
struct Frame {
    UINT32 type;
    Bytes payload;
    bool operator==(const Frame& o) const { return type == o.type && payload == o.payload; }
};

// gtest prints failed comparisons through this. It gives the payload's size instead of its bytes,
// so a mismatch in a 20000-byte frame stays readable.
std::ostream& operator<<(std::ostream& os, const Frame& f) {
    return os << "{type " << f.type << ", " << f.payload.size() << " payload bytes}";
}

// Builds the wire form: one type byte, two length bytes with the low one first, then the payload.
// A payload of 300 bytes (0x012C) gives the length bytes 2C 01. The type is cut to 8 bits and the
// length to 16, so a payload over 65535 bytes would announce a wrong length.
Bytes encode(UINT32 type, const Bytes& payload) {
    Bytes out(3 + payload.size());
    out[0] = static_cast<BYTE>(type);
    out[1] = static_cast<BYTE>(payload.size());
    out[2] = static_cast<BYTE>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), out.begin() + 3);
    return out;
}

Bytes encode(UINT32 type, size_t payloadBytes, BYTE fill) { return encode(type, Bytes(payloadBytes, fill)); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What a correct framer yields for a whole stream, as type and payload.
std::vector<Frame> referenceFrames(const Bytes& stream) {
    std::vector<Frame> out;
    // Byte 0 of a reference frame is the type and bytes 1 and 2 are the length, so the payload
    // starts at byte 3.
    for (const reference::Frame& f : reference::cutFrames(stream.data(), stream.size()))
        out.push_back({f[0], Bytes(f.begin() + 3, f.end())});
    return out;
}

// Takes every queued package, reads it and gives it back.
std::vector<Frame> drain(PTR64 pp) {
    std::vector<Frame> out;
    // A result of 0 means the queue is empty. Each package taken belongs to this loop until
    // pproc_freePackage, after which p must not be touched because the pool may hand it out again.
    while (PTR64 p = pproc_nextPackage(pp)) {
        Package* pk = reinterpret_cast<Package*>(p);
        EXPECT_FALSE(pk->is_encrypted);
        // A package that still had a link after being taken would drag its old queue neighbour
        // along when it is used again.
        EXPECT_EQ(pk->next, nullptr);
        // The buffer starts at the package's full allocated size, since package_getData is given
        // no limit and reports the length through n. It is cut to n afterwards.
        Frame f{package_getType(p), Bytes(pk->allocated)};
        UINT32 n = 0;
        package_getData(p, f.payload.data(), &n);
        EXPECT_EQ(n, package_getLength(p));
        f.payload.resize(n);
        out.push_back(std::move(f));
        pproc_freePackage(pp, p);
    }
    return out;
}

// Feeds the half-open range from..to. Equal offsets make a call with length 0; `to` must not be
// below `from`, or the unsigned subtraction wraps.
void feed(PTR64 pp, const Bytes& bytes, size_t from, size_t to) {
    pproc_incoming(pp, bytes.data() + from, static_cast<UINT32>(to - from));
}

// Feeds `stream` cut at the given offsets, then drains.
std::vector<Frame> feedInPieces(PTR64 pp, const Bytes& stream, std::vector<size_t> cuts) {
    // The end of the stream is added as the last cut, so the tail is fed too. The cuts must be in
    // ascending order; two equal ones feed an empty piece between them.
    cuts.push_back(stream.size());
    size_t from = 0;
    for (size_t cut : cuts) {
        feed(pp, stream, from, cut);
        from = cut;
    }
    return drain(pp);
}

// Turns a fixed chunk size into cuts: 10 bytes in chunks of 4 are cut at 4 and 8, and feedInPieces
// adds the end at 10. A chunk of 0 would never advance the loop.
std::vector<Frame> feedInChunks(PTR64 pp, const Bytes& stream, size_t chunk) {
    std::vector<size_t> cuts;
    for (size_t at = chunk; at < stream.size(); at += chunk) cuts.push_back(at);
    return feedInPieces(pp, stream, cuts);
}

// Gives each test a processor of its own and checks at the end that the test took out everything
// it queued.
class PackageProcessor : public ::testing::Test {
protected:
    ~PackageProcessor() override {
        // Draining has to come before pproc_delete, which leaves queued packages alive and would
        // strand them without an owner.
        EXPECT_TRUE(drain(pp_).empty()) << "a test left packages queued";
        pproc_delete(pp_);
    }
    PTR64 pp_ = pproc_create();
    // The handle is the address of the processor's record, which lets tests look at the queue and
    // the reassembly state directly.
    PProc* proc() const { return reinterpret_cast<PProc*>(pp_); }
};

// The stream is 4 + 3 + 303 = 310 bytes, which explains the cuts: 9 bytes are two frames and 2 of
// the third's header bytes, and 100 bytes are two frames, a header and 90 of 300 payload bytes.
TEST_F(PackageProcessor, CutsFramesInStreamOrderAndHoldsTheTail) {
    const Bytes stream = join({encode(1, {0xAA}), encode(2, {}), encode(3, 300, 0x33)});
    struct Case {
        const char* what;
        size_t cutAfter;  // bytes fed by the first call
        size_t framesAfterFirstCall;
    };
    const Case cases[] = {
        {"nothing", 0, 0},
        {"1 byte", 1, 0},
        {"2 bytes", 2, 0},
        {"header only", 3, 0},
        {"one frame", 4, 1},
        {"two frames, one empty", 7, 2},
        {"two frames and a partial header", 9, 2},
        {"two frames and a partial payload", 100, 2},
        {"all", stream.size(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        feed(pp_, stream, 0, c.cutAfter);
        EXPECT_EQ(proc()->packagecount, c.framesAfterFirstCall);
        // Draining between the two calls shows that an unfinished frame is held outside the queue
        // and survives the queue being emptied.
        std::vector<Frame> got = drain(pp_);
        feed(pp_, stream, c.cutAfter, c.cutAfter);  // an empty chunk changes nothing
        EXPECT_TRUE(drain(pp_).empty());
        feed(pp_, stream, c.cutAfter, stream.size());
        // Frames of the second call go behind those of the first, so the comparison covers order
        // across the cut as well as content.
        for (Frame& f : drain(pp_)) got.push_back(std::move(f));
        EXPECT_EQ(got, referenceFrames(stream));
        // The second frame has no payload, yet it must come out as a package of its own and not be
        // swallowed.
        EXPECT_EQ(got[1].payload.size(), 0u);
    }
    // A null pointer is accepted when the length is 0.
    pproc_incoming(pp_, nullptr, 0);
    EXPECT_TRUE(drain(pp_).empty());
}

TEST_F(PackageProcessor, EverySplitIntoThreePiecesYieldsTheSameFrames) {
    // The frames take 8 + 3 + 43 bytes. The last two bytes open a fourth with type 10 and a low
    // length byte of 1, so the reference yields three frames and two bytes stay held.
    const Bytes stream = join({encode(7, {1, 2, 3, 4, 5}), encode(8, {}), encode(9, 40, 0x99), {0x0A, 0x01}});
    const std::vector<Frame> expected = referenceFrames(stream);
    ASSERT_EQ(expected.size(), 3u);
    for (size_t i = 0; i <= stream.size(); ++i) {
        // Starting j at i includes empty middle pieces, and letting both reach the ends includes
        // empty first and last pieces. For 56 bytes that makes 57 * 58 / 2 = 1653 splits.
        for (size_t j = i; j <= stream.size(); ++j) {
            ASSERT_EQ(feedInPieces(pp_, stream, {i, j}), expected) << "cuts at " << i << " and " << j;
            feed(pp_, Bytes{0, 0}, 0, 2);  // complete the trailing frame: type 10, payload {0}
            // Completing the trailing frame returns the processor to a frame boundary. Without it
            // the held bytes would be read as the start of the next split's stream.
            ASSERT_EQ(drain(pp_), (std::vector<Frame>{{10, {0}}}));
        }
    }
}

// The frames add up to 200 + 4003 + 3990 = 8193 bytes. With 100 of them already held, the
// 8093-byte chunk ends exactly where the third frame ends.
TEST_F(PackageProcessor, ChunkLargerThanTheRoomBesideALeftoverIsNotDropped) {
    // 100 bytes of a 200-byte frame are held; the next chunk is 8093 bytes.
    Bytes stream = join({encode(1, 197, 0x11), encode(2, 4000, 0x22), encode(3, 3987, 0x33)});
    stream.push_back(4);  // and one more byte, a leftover for after the chunk
    ASSERT_EQ(stream.size(), 100u + 8093u + 1u);
    EXPECT_EQ(feedInPieces(pp_, stream, {100, 100 + 8093}), referenceFrames(stream));
    // The held byte 4 is a type. These bytes add the length 1 and the payload 0x44, so the frame
    // reads correctly only if that one byte was kept.
    feed(pp_, Bytes{1, 0, 0x44}, 0, 3);
    EXPECT_EQ(drain(pp_), (std::vector<Frame>{{4, {0x44}}}));
}

// The sizes include the 3 header bytes. 32768 is the last size that is queued and 32769 the first
// that is skipped; 65538 is 65535 + 3, the longest frame a 16-bit length can describe.
TEST_F(PackageProcessor, FramesUpToTheLargestPackageComeOutWholeLongerOnesAreSkipped) {
    struct Case {
        size_t frameBytes;
        bool queued;
    };
    const Case frames[] = {{8192, true},  {8193, true},   {20000, true},
                           {32768, true}, {32769, false}, {65538, false}};
    for (const Case& c : frames) {
        // The short frames on both sides guard the skipping: if it ended one byte early or late,
        // the frame of type 7 would be cut at the wrong place.
        const Bytes stream =
            join({encode(5, 10, 0x05), encode(6, c.frameBytes - 3, 0x66), encode(7, 10, 0x07)});
        // Single bytes split the header itself, 9000 is more than 8192, and the last size hands
        // over the whole stream in one call.
        for (size_t chunk : {size_t{1}, size_t{1400}, size_t{8192}, size_t{9000}, stream.size()}) {
            SCOPED_TRACE(::testing::Message()
                         << c.frameBytes << "-byte frame in " << chunk << "-byte chunks");
            std::vector<Frame> got = feedInChunks(pp_, stream, chunk);
            // Two frames remain when the middle one is skipped. The reference leaves it out as
            // well, so the comparison below holds for both outcomes.
            ASSERT_EQ(got.size(), c.queued ? 3u : 2u);
            EXPECT_EQ(got, referenceFrames(stream));
        }
    }
}

TEST_F(PackageProcessor, ReusedPackagesLoseTheirEncryptedMark) {
    // Prime every class a frame below can land in with packages flagged as encrypted.
    std::vector<PTR64> primed;
    for (UINT32 request : {0u, 20u, 60u, 200u, 20000u}) {
        // The three packages of a request are all held before any is given back. Freeing each at
        // once would return the same package each time, and only one per class would carry the
        // mark.
        for (int i = 0; i < 3; ++i) {
            PTR64 p = pproc_allocPackage(pp_, request);
            reinterpret_cast<Package*>(p)->is_encrypted = true;
            primed.push_back(p);
        }
    }
    for (PTR64 p : primed) pproc_freePackage(pp_, p);
    const Bytes stream = join({encode(1, {}), encode(2, 20, 2), encode(3, 60, 3), encode(4, 20000, 4)});
    // In chunks of 7 the longer frames are put together over several calls, while the single call
    // finds each complete. Reused packages must come out unmarked on both ways.
    for (size_t chunk : {size_t{7}, stream.size()}) {
        EXPECT_EQ(feedInChunks(pp_, stream, chunk).size(), 4u);  // drain checks the flag
    }
}

// Follows the queue from empty to two packages and back, then refills it. The head, the tail and
// the count must agree at each stage.
TEST_F(PackageProcessor, QueueKeepsHeadTailAndCountTogether) {
    EXPECT_EQ(pproc_nextPackage(pp_), 0);
    const Bytes one = encode(1, {1});
    feed(pp_, one, 0, one.size());
    feed(pp_, one, 0, one.size());
    EXPECT_EQ(proc()->packagecount, 2u);
    EXPECT_NE(proc()->packages, proc()->packages_end);
    pproc_freePackage(pp_, pproc_nextPackage(pp_));
    pproc_freePackage(pp_, pproc_nextPackage(pp_));
    // Both ends must be cleared with the last package. A tail left behind would point at a package
    // that is already back in the pool, and the next one queued could be linked to it.
    EXPECT_EQ(proc()->packages, nullptr);
    EXPECT_EQ(proc()->packages_end, nullptr);
    EXPECT_EQ(proc()->packagecount, 0u);
    EXPECT_EQ(pproc_nextPackage(pp_), 0);

    // Queuing again after the queue ran empty shows that a single package becomes head and tail at
    // once, with no link left from its earlier use.
    feed(pp_, one, 0, one.size());
    EXPECT_NE(proc()->packages, nullptr);
    EXPECT_EQ(proc()->packages, proc()->packages_end);
    EXPECT_EQ(proc()->packagecount, 1u);
    EXPECT_EQ(proc()->packages->next, nullptr);
    drain(pp_);
}

// The size given is at least 32 and at most 32768, so a request beyond the maximum still gets a
// package, only smaller than asked. Callers can't take success as proof of room. The two requests
// near the top of 32 bits guard against wrapping: 0xFFFFFFF0 + 16 is 0, which would otherwise pick
// the smallest size.
TEST_F(PackageProcessor, AllocatedPackagesComeFromThePoolAndAreNotQueued) {
    struct Case {
        UINT32 request;
        UINT32 allocated;
    };
    const Case cases[] = {{0, 32},
                          {15, 32},
                          {8192, 16384},
                          {32751, 32768},
                          {32752, 32768},
                          {0xFFFFFFF0, 32768},
                          {0xFFFFFFFF, 32768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        PTR64 p = pproc_allocPackage(pp_, c.request);
        ASSERT_NE(p, 0);
        EXPECT_EQ(reinterpret_cast<Package*>(p)->allocated, c.allocated);
        EXPECT_EQ(proc()->packagecount, 0u);
        pproc_freePackage(pp_, p);
        // The repeated request takes the package out again, which is why it is given back a second
        // time below.
        EXPECT_EQ(pproc_allocPackage(pp_, c.request), p) << "the package just given back is reused first";
        pproc_freePackage(pp_, p);
    }
    // Giving back handle 0 is allowed and must not put anything in the queue.
    pproc_freePackage(pp_, 0);
    EXPECT_EQ(pproc_nextPackage(pp_), 0);
}

// A payload no package can hold, written on the send road: what goes out is
// an empty frame, never the bytes of a new package's heap or of the
// package's last message.
TEST(PackageProcessorSend, RefusedPayloadSendsAnEmptyFrame) {
    // The fill letters tell the sources apart if stray bytes appear: y is the refused payload, x
    // the earlier message and z the dirtied heap.
    const Bytes tooLong(40000, 'y');
    // Together with the 3 header bytes this payload fills the largest package completely, so any
    // stale byte of it would be visible.
    const Bytes earlier(PPOOL_MAXSIZE - 3, 'x');
    for (bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "package with an earlier message" : "new package");
        // Heap blocks of the package's size, dirtied and freed for it to take.
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<BYTE[]> dirty(new BYTE[PPOOL_MAXSIZE]);
            std::fill_n(dirty.get(), PPOOL_MAXSIZE, 'z');
        }
        PTR64 pp = pproc_create();
        if (reused) {
            PTR64 before = pproc_allocPackage(pp, PPOOL_MAXSIZE);
            package_setType(before, 2);
            package_setData(before, earlier.data(), static_cast<UINT32>(earlier.size()));
            pproc_freePackage(pp, before);
        }
        // The request is for 40003 bytes, but the package is capped at the largest size, so
        // package_setData has to refuse the payload itself.
        PTR64 p = pproc_allocPackage(pp, static_cast<UINT32>(3 + tooLong.size()));
        package_setType(p, 1);
        package_setData(p, tooLong.data(), static_cast<UINT32>(tooLong.size()));
        // The buffer holds the largest frame, so even a wrongly kept length from the earlier
        // message would fit in it.
        Bytes frame(PPOOL_MAXSIZE);
        UINT32 length = 0;
        package_getFrame(p, frame.data(), &length);
        frame.resize(length);
        // Type 1 with length 0. In the reused case this also means the refusal replaced the
        // earlier length instead of leaving it standing.
        EXPECT_EQ(frame, (Bytes{1, 0, 0}));
        pproc_freePackage(pp, p);
        pproc_delete(pp);
    }
}

// Repeats one stream three times with each package given back before the next chunk. Round 0
// collects the package addresses, and later rounds may use no others.
TEST_F(PackageProcessor, SteadyStateTakesNoNewPackages) {
    std::mt19937 rng(7);
    Bytes stream;
    for (int i = 0; i < 200; ++i) {
        // Payloads run from 60 to 299 bytes, making frames of 63 to 302. The stream ends with a
        // whole frame, so each round starts from the same state.
        Bytes frame = encode(i, 60 + rng() % 240, BYTE(i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    std::set<PTR64> seen;
    for (int round = 0; round < 3; ++round) {
        for (size_t at = 0; at < stream.size(); at += 1400) {
            feed(pp_, stream, at, std::min(at + 1400, stream.size()));
            while (PTR64 p = pproc_nextPackage(pp_)) {
                if (round == 0) {
                    seen.insert(p);
                } else {
                    EXPECT_TRUE(seen.count(p)) << "a package was made after warm-up";
                }
                pproc_freePackage(pp_, p);
            }
        }
    }
}

// Brings packages into four situations before the delete: taken, given back, queued and partly
// filled. Taken and queued ones must survive; the other two are the processor's own to release.
TEST(PackageProcessorDelete, LeavesQueuedAndHeldPackagesAndReleasesTheRest) {
    PTR64 pp = pproc_create();
    const Bytes stream = join({encode(1, 10, 1), encode(2, 10, 2), encode(3, 10, 3), encode(4, 20000, 4)});
    // The three short frames take 39 bytes, so 15003 of the long frame's 20003 bytes have arrived.
    feed(pp, stream, 0, stream.size() - 5000);  // the long frame is still being filled
    PTR64 held = pproc_nextPackage(pp);
    PTR64 back = pproc_nextPackage(pp);
    pproc_freePackage(pp, back);
    // The queue head is read without taking it, since pproc_nextPackage would unlink it and turn
    // it into another held package.
    Package* queued = reinterpret_cast<PProc*>(pp)->packages;
    ASSERT_NE(queued, nullptr);
    pproc_delete(pp);

    // Both are still alive; another processor takes them over.
    EXPECT_EQ(package_getType(held), 1u);
    EXPECT_EQ(package_getType(reinterpret_cast<PTR64>(queued)), 3u);
    // A package is not tied to the processor it came from. Once given back to the heir, both are
    // released by the heir's delete.
    PTR64 heir = pproc_create();
    pproc_freePackage(heir, held);
    pproc_freePackage(heir, reinterpret_cast<PTR64>(queued));
    pproc_delete(heir);
}

// Random streams: mostly voice-size frames, some beyond the reassembly
// buffer, some beyond the largest package, and the two sizes at its edge.
Bytes randomStream(std::mt19937& rng, int frames) {
    struct Range {
        size_t lo;
        size_t hi;
    };
    // Both limits are inclusive. A payload of PPOOL_MAXSIZE - 3 is the last that fits beside the 3
    // header bytes and PPOOL_MAXSIZE - 2 the first that doesn't; the fourth range picks just
    // between these two.
    const Range payloads[] = {{0, 300},
                              {301, 8189},
                              {8190, PPOOL_MAXSIZE - 3},
                              {PPOOL_MAXSIZE - 3, PPOOL_MAXSIZE - 2},
                              {PPOOL_MAXSIZE - 2, 65535}};
    // The weights add up to 20, so about 16 of 20 frames come from the first range. A seed repeats
    // its stream with the same standard library, but the standard leaves the distribution's
    // algorithm open.
    std::discrete_distribution<int> kind({16, 1, 1, 1, 1});
    Bytes stream;
    for (int i = 0; i < frames; ++i) {
        const Range& r = payloads[kind(rng)];
        // The + 1 makes hi reachable: for {0, 300} the remainder of 301 is 0 to 300.
        Bytes body(r.lo + rng() % (r.hi - r.lo + 1));
        for (BYTE& b : body) b = static_cast<BYTE>(rng());
        Bytes frame = encode(rng() % 256, body);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

TEST_F(PackageProcessor, QueuedPackagesAreTheSameForEverySplitOfAStream) {
    struct Split {
        size_t shortest;
        size_t longest;
    };
    const Split splits[] = {{1, 1}, {1, 3}, {1, 64}, {1, 1400}, {1, 9000}, {8000, 70000}, {1, 200000}};
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        Bytes stream = randomStream(rng, 80);
        stream.resize(stream.size() - rng() % 5000);  // end inside a frame
        const std::vector<Frame> expected = referenceFrames(stream);
        for (const Split& s : splits) {
            SCOPED_TRACE(::testing::Message()
                         << "seed " << seed << ", chunks " << s.shortest << ".." << s.longest);
            std::vector<Frame> got;
            for (size_t at = 0; at < stream.size();) {
                // Picks a size from the split's range, limited to what is left of the stream so
                // that the last chunk doesn't run past its end.
                size_t n = std::min(s.shortest + rng() % (s.longest - s.shortest + 1), stream.size() - at);
                feed(pp_, stream, at, at + n);
                at += n;
                // Draining after about one chunk in four lets the queue grow to different depths
                // while a frame is still open.
                if (rng() % 4 == 0) {
                    for (Frame& f : drain(pp_)) got.push_back(std::move(f));
                }
            }
            for (Frame& f : drain(pp_)) got.push_back(std::move(f));
            ASSERT_EQ(got, expected);
            // Leave the processor at a frame boundary for the next split.
            PProc* p = proc();
            // Zeros enough for the longest stretch that can be missing, so each of the following
            // calls can read from the start of the filler.
            const Bytes filler(PPOOL_MAXSIZE + 65538, 0);
            // The header comes first because completing it can open a frame: with type and low
            // length byte 10 held, one zero makes the length 10, and ten bytes are still missing.
            // The other two fields are therefore read only afterwards.
            if (p->length > 0) feed(pp_, filler, 0, 3 - p->length);
            if (p->partial != nullptr) feed(pp_, filler, 0, p->partial_length - p->partial_filled);
            if (p->skip > 0) feed(pp_, filler, 0, p->skip);
            // The frame finished with filler is not part of the expected list and is thrown away
            // here.
            drain(pp_);
            ASSERT_EQ(p->length + p->skip, 0u);
            ASSERT_EQ(p->partial, nullptr);
        }
    }
}

// One thread calls pproc_incoming while this one takes and frees packages, so queue and pool are
// used from both sides at once.
TEST(PackageProcessorConcurrent, OneThreadFeedsWhileAnotherDrains) {
    std::mt19937 rng(11);
    const Bytes stream = randomStream(rng, 1500);
    const std::vector<Frame> expected = referenceFrames(stream);
    PTR64 pp = pproc_create();
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        // The feeder has its own generator, because the drainer uses rng at the same time and a
        // generator must not be shared without a lock.
        std::mt19937 chunks(12);
        for (size_t at = 0; at < stream.size();) {
            size_t n = std::min<size_t>(1 + chunks() % 3000, stream.size() - at);
            feed(pp, stream, at, at + n);
            at += n;
        }
        fed = true;
    });
    std::vector<Frame> got;
    while (got.size() < expected.size()) {
        // The drainer also takes and gives back packages of its own, sharing the pool.
        pproc_freePackage(pp, pproc_allocPackage(pp, static_cast<UINT32>(rng() % 400)));
        std::vector<Frame> some = drain(pp);
        // The loop also ends when the feeder has finished and nothing is left, so lost frames fail
        // the comparison instead of hanging the test.
        if (some.empty() && fed) break;
        for (Frame& f : some) got.push_back(std::move(f));
    }
    feeder.join();
    // The last frames may be queued between an empty drain and the reading of `fed`. Draining once
    // more after the join picks them up.
    for (Frame& f : drain(pp)) got.push_back(std::move(f));
    EXPECT_EQ(got, expected);
    pproc_delete(pp);
}

}  // namespace
