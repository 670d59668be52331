// SPDX-License-Identifier: MIT
#include "package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "packagepool.h"
#include "support/bytes.h"

namespace {

// Packages come from a pool, the only way to make one from outside the
// library; every package taken goes back before the pool is deleted.
class PackageTest : public ::testing::Test {
protected:
    // The order matters: ppool_delete leaves packages that are still out alone, so one not handed
    // back first would outlive the test with nobody left to free it.
    ~PackageTest() override {
        for (Package* pk : taken_) ppool_free(pool_, pk);
        ppool_delete(pool_);
    }

    // A package with 32-byte buffers unless a larger request is given.
    Package* take(UINT32 request = 0) {
        // The pool may give a bigger buffer than was asked for, so tests read pk->allocated
        // instead of relying on request. A request of 0 gives 32 bytes, 30 gives 64 and 100 gives
        // 128.
        Package* pk = ppool_allocate(pool_, request);
        // A reused package keeps the bytes its last user left. Zeroing both buffers gives the
        // tests a known start, which those that count changed bytes or expect zero fields depend
        // on. The is_encrypted flag is not touched here.
        memset(pk->data, 0, pk->allocated);
        memset(pk->encrypted, 0, pk->allocated);
        taken_.push_back(pk);
        return pk;
    }

    // The accessors take a package as an integer that carries its address; 0 plays the part of a
    // null pointer.
    static PTR64 handle(Package* pk) { return reinterpret_cast<PTR64>(pk); }

    // Returns the frame exactly as package_getFrame reports it: the three header bytes plus as
    // many payload bytes as the size field says, so a size of 5 gives 8 bytes. The buffer has room
    // for the largest frame the package can hold.
    static Bytes frameOf(Package* pk) {
        Bytes out(pk->allocated);
        // 99 is no length expected here, so an accessor that forgot to store its result would show
        // up.
        UINT32 n = 99;
        package_getFrame(handle(pk), out.data(), &n);
        out.resize(n);
        return out;
    }

    // What a package holds after a refusal: an empty frame of `type`, and
    // nothing else of what it held before through any getter or in its
    // frame buffer.
    static void expectEmptied(Package* pk, UINT32 type) {
        PTR64 p = handle(pk);
        EXPECT_FALSE(pk->is_encrypted);
        EXPECT_EQ(frameOf(pk), (Bytes{static_cast<BYTE>(type), 0, 0}));
        // The fill value reveals stray writes: both copy-outs below must report 0 and also leave
        // every byte of it alone.
        Bytes out(pk->allocated, 0xA5);
        UINT32 n = 99;
        package_getData(p, out.data(), &n);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(package_getAudioData(p, out.data()), 0u);
        EXPECT_EQ(out, Bytes(pk->allocated, 0xA5)) << "a copy-out wrote bytes";
        for (auto get : {package_getAudioRunNumber, package_getAudioSource, package_getAudioCodec,
                         package_getAudioQuality, package_getAudioDestCount}) {
            EXPECT_EQ(get(p), 0u);
        }
        // Both results are joined with a bitwise or, which is zero only when each of them is zero.
        EXPECT_EQ(package_getAudioDest(p, 0) | package_getAudioDestType(p, 0), 0u);
        // Byte 0 is the type, which survives a refusal and was checked above. From byte 1 on, size
        // and payload must all be zero.
        EXPECT_EQ(Bytes(pk->data + 1, pk->data + pk->allocated), Bytes(pk->allocated - 1, 0));
    }

    // GoogleTest builds a new fixture object for each test, so no test sees packages left in the
    // pool by another.
    PPool* pool_ = ppool_create();
    std::vector<Package*> taken_;
};

// Each multi-byte value is made of different bytes, so a swapped byte order, a padded field or a
// shifted offset changes the frame that is compared.
TEST_F(PackageTest, AudioFrameLayoutIsPackedLittleEndian) {
    const Bytes audio = {0xA1, 0xA2, 0xA3};
    // 17 is the 3-byte package header plus the 14-byte audio header; each destination entry adds 5
    // bytes, a 4-byte id and a 1-byte type.
    PTR64 p = handle(take(17 + 5 * 2 + 3));
    package_setType(p, 0x42);
    package_setAudioRunNumber(p, 0x11223344);
    package_setAudioSource(p, 0x55667788);
    package_setAudioCodec(p, 0x99AABBCC);
    package_setAudioQuality(p, 0xDD);
    // The count has to be set before the audio bytes are written, because it decides where they
    // start: 17 + 5 * 2 = 27.
    package_setAudioDestCount(p, 2);
    package_setAudioDest(p, 0, 0x01020304);
    package_setAudioDestType(p, 0, 0xE1);
    package_setAudioDest(p, 1, 0x05060708);
    package_setAudioDestType(p, 1, 0xE2);
    package_setAudioData(p, audio.data(), 3);
    // The size field counts what follows the 3-byte header, so 27 here stands for a frame of 30
    // bytes.
    package_setLength(p, 14 + 5 * 2 + 3);

    const Bytes expected = {
        0x42, 27,   0,                 // type, size
        0x44, 0x33, 0x22, 0x11,        // run_number
        0x88, 0x77, 0x66, 0x55,        // source
        0xCC, 0xBB, 0xAA, 0x99,        // codec
        0xDD, 2,                       // quality, destcount
        0x04, 0x03, 0x02, 0x01, 0xE1,  // entry 0
        0x08, 0x07, 0x06, 0x05, 0xE2,  // entry 1
        0xA1, 0xA2, 0xA3,              // audio bytes
    };
    Package* pk = reinterpret_cast<Package*>(p);
    EXPECT_EQ(frameOf(pk), expected);

    EXPECT_EQ(package_getType(p), 0x42u);
    EXPECT_EQ(package_getLength(p), 27u);
    EXPECT_EQ(package_getAudioRunNumber(p), 0x11223344u);
    EXPECT_EQ(package_getAudioSource(p), 0x55667788u);
    EXPECT_EQ(package_getAudioCodec(p), 0x99AABBCCu);
    EXPECT_EQ(package_getAudioQuality(p), 0xDDu);
    EXPECT_EQ(package_getAudioDestCount(p), 2u);
    // Entry 1 proves the 5-byte stride: it starts at byte 22, right behind entry 0 at byte 17.
    EXPECT_EQ(package_getAudioDest(p, 1), 0x05060708u);
    EXPECT_EQ(package_getAudioDestType(p, 1), 0xE2u);
    Bytes back(pk->allocated);
    // The audio length is not stored anywhere; it is what the size leaves over, 27 - 14 - 5 * 2 =
    // 3.
    ASSERT_EQ(package_getAudioData(p, back.data()), 3u);
    back.resize(3);
    EXPECT_EQ(back, audio);
}

TEST_F(PackageTest, NarrowFieldsKeepLowBitsAndSettersTouchOnlyTheirField) {
    struct Case {
        const char* field;
        std::function<void(PTR64)> set;
        std::function<UINT32(PTR64)> get;
        UINT32 expected;
    };
    // Values too wide for their field lose the high bits: 65536 + 5 leaves 5 in the 16-bit size,
    // and 300 leaves 300 - 256 = 44 in the one-byte count. Entry 2 is the last that fits a 32-byte
    // buffer, at bytes 27 to 31.
    const Case cases[] = {
        {"size", [](PTR64 p) { package_setLength(p, 65536 + 5); }, package_getLength, 5},
        {"type", [](PTR64 p) { package_setType(p, 511); }, package_getType, 255},
        {"quality", [](PTR64 p) { package_setAudioQuality(p, 0x1FF); }, package_getAudioQuality, 0xFF},
        {"destcount", [](PTR64 p) { package_setAudioDestCount(p, 300); }, package_getAudioDestCount, 44},
        {"dest type", [](PTR64 p) { package_setAudioDestType(p, 2, 0x1AB); },
         [](PTR64 p) { return package_getAudioDestType(p, 2); }, 0xAB},
        {"dest id", [](PTR64 p) { package_setAudioDest(p, 2, 0xFFFFFFFF); },
         [](PTR64 p) { return package_getAudioDest(p, 2); }, 0xFFFFFFFF},
        {"run number", [](PTR64 p) { package_setAudioRunNumber(p, 0xFFFFFFFF); }, package_getAudioRunNumber,
         0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Package* pk = take();
        // Field setters must leave this flag as it is, unlike package_setData and
        // package_setFrame, which clear it.
        pk->is_encrypted = true;
        Bytes before(pk->data, pk->data + pk->allocated);
        c.set(handle(pk));
        EXPECT_EQ(c.get(handle(pk)), c.expected);
        EXPECT_TRUE(pk->is_encrypted);
        Bytes after(pk->data, pk->data + pk->allocated);
        size_t changed = 0;
        for (size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
        // Four bytes is the widest field, and this one bound serves all the cases. The buffer
        // starts zeroed, so every non-zero byte written counts as a change.
        EXPECT_LE(changed, 4u) << "a setter wrote beyond its own field";
    }
}

// Every accessor, called on a package that lacks what it relies on.
struct Probe {
    const char* name;
    std::function<UINT32(PTR64)> call;  // a getter's result or a copy's reported length
};

// These read the header, getAudioData among them because it works out its length from the size
// field. getData is not in the list; the null handle test adds a probe for it.
std::vector<Probe> headerProbes() {
    return {
        {"getType", package_getType},
        {"getLength", package_getLength},
        {"getFrame",
         [](PTR64 p) {
             BYTE buf[64];
             UINT32 n = 99;
             package_getFrame(p, buf, &n);
             return n;
         }},
        {"getAudioData",
         [](PTR64 p) {
             BYTE buf[64];
             return package_getAudioData(p, buf);
         }},
    };
}

std::vector<Probe> audioProbes() {
    return {
        {"getAudioRunNumber", package_getAudioRunNumber},
        {"getAudioSource", package_getAudioSource},
        {"getAudioCodec", package_getAudioCodec},
        {"getAudioQuality", package_getAudioQuality},
        {"getAudioDestCount", package_getAudioDestCount},
        {"getAudioDest", [](PTR64 p) { return package_getAudioDest(p, 0); }},
        {"getAudioDestType", [](PTR64 p) { return package_getAudioDestType(p, 0); }},
    };
}

// The 8 bytes would fit even the smallest buffer, so when nothing is written the cause is the
// missing pointer and not the length check.
void setHeaderGuarded(PTR64 p) {
    const BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    package_setType(p, 9);
    package_setLength(p, 9);
    package_setFrame(p, bytes, 8);
    package_setData(p, bytes, 8);
}

// Each field value differs from what the frame in the missing pointer test holds there, so a write
// that got through would show in the byte comparison.
void setAudioGuarded(PTR64 p) {
    const BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    package_setAudioRunNumber(p, 9);
    package_setAudioSource(p, 9);
    package_setAudioCodec(p, 9);
    package_setAudioQuality(p, 9);
    package_setAudioDestCount(p, 9);
    package_setAudioDest(p, 0, 9);
    package_setAudioDestType(p, 0, 9);
    package_setAudioData(p, bytes, 8);
}

TEST_F(PackageTest, NullHandleReadsZeroAndWritesNothing) {
    std::vector<Probe> probes = headerProbes();
    for (const Probe& probe : audioProbes()) probes.push_back(probe);
    probes.push_back({"getData", [](PTR64 p) {
                          BYTE buf[64];
                          UINT32 n = 99;
                          package_getData(p, buf, &n);
                          return n;
                      }});
    for (const Probe& probe : probes) EXPECT_EQ(probe.call(0), 0u) << probe.name;
    // With no package there is no memory to compare afterwards; the check is that these calls
    // return without a crash.
    setHeaderGuarded(0);
    setAudioGuarded(0);
}

TEST_F(PackageTest, MissingPointerMakesItsAccessorsInert) {
    struct Case {
        const char* pointer;
        std::vector<Probe> getters;
        void (*setters)(PTR64);
        // Takes the pointer away when gone is true and otherwise aims it at its place in the
        // buffer again: the header at the start of data, the audio part at msg.
        void (*restore)(Package*, bool gone);
    };
    const Case cases[] = {
        {"header", headerProbes(), setHeaderGuarded,
         [](Package* pk, bool gone) {
             pk->header = gone ? nullptr : reinterpret_cast<PackageHeader*>(pk->data);
         }},
        {"audio", audioProbes(), setAudioGuarded,
         [](Package* pk, bool gone) {
             pk->audio = gone ? nullptr : reinterpret_cast<AudioPackage*>(pk->msg);
         }},
    };
    const BYTE frame[] = {7, 19, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 1, 3, 3, 3, 3, 4, 0xEE};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pointer);
        Package* pk = take();
        // Type, size, the audio header fields and entry 0 are all non-zero in this frame, so a
        // zero from their getters comes from the missing pointer and not from the data.
        package_setFrame(handle(pk), frame, sizeof frame);
        // This has to follow package_setFrame, which clears the flag.
        pk->is_encrypted = true;
        c.restore(pk, true);
        for (const Probe& probe : c.getters) EXPECT_EQ(probe.call(handle(pk)), 0u) << probe.name;
        c.setters(handle(pk));
        c.restore(pk, false);
        // The bytes are read straight from data, so this holds whatever the accessors would
        // report.
        EXPECT_EQ(Bytes(pk->data, pk->data + sizeof frame), Bytes(frame, frame + sizeof frame));
        EXPECT_TRUE(pk->is_encrypted);
    }
}

TEST_F(PackageTest, DestinationEntriesMustLieInsideTheBuffer) {
    // 32-byte buffers: entry 2 ends at byte 32, entry 3 would end at 37.
    // The large indexes make 22 + 5 * index wrap to a small value in 32 bits.
    struct Case {
        UINT32 index;
        bool fits;
    };
    // Traced in 32 bits, 5 * 0x33333333 is 0xFFFFFFFF, and adding 22 wraps to 21, which looks as
    // if it fits in 32. The next index wraps to 26 and the last to 17, so a plain 32-bit bounds
    // check would accept all three.
    const Case cases[] = {{0, true},           {2, true},           {3, false},
                          {0x33333333, false}, {0x33333334, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        Package* pk = take();
        // The table of indexes is only right for this buffer size, so stop if the pool gives
        // another.
        ASSERT_EQ(pk->allocated, 32u);
        Bytes before(pk->data, pk->data + 32);
        package_setAudioDest(handle(pk), c.index, 0xCAFEF00D);
        package_setAudioDestType(handle(pk), c.index, 0x5A);
        if (c.fits) {
            EXPECT_EQ(package_getAudioDest(handle(pk), c.index), 0xCAFEF00Du);
            EXPECT_EQ(package_getAudioDestType(handle(pk), c.index), 0x5Au);
            EXPECT_EQ(package_getAudioDestCount(handle(pk)), 0u) << "entries do not count themselves";
        } else {
            EXPECT_EQ(Bytes(pk->data, pk->data + 32), before);
            // With every byte set, a read at a wrapped offset inside the buffer would return
            // something other than zero.
            memset(pk->data, 0xFF, 32);
            EXPECT_EQ(package_getAudioDest(handle(pk), c.index), 0u);
            EXPECT_EQ(package_getAudioDestType(handle(pk), c.index), 0u);
        }
    }
}

TEST_F(PackageTest, CopiesThatWouldNotFitAreRefused) {
    // Lengths near 2^32 make "length + header" wrap to a small value in 32 bits.
    const Bytes source(40, 0x77);
    struct Case {
        const char* what;
        std::function<void(PTR64)> write;
        bool fits;
    };
    // Each pair sits on both sides of the 32-byte limit: 3 + 29 for a payload, 32 for a whole
    // frame, 17 + 15 for audio without entries. The huge lengths wrap, for instance 0xFFFFFFFD + 3
    // = 0. The source has 40 bytes, so even the lengths just over the limit stay inside it.
    const Case cases[] = {
        {"setData 29", [&](PTR64 p) { package_setData(p, source.data(), 29); }, true},
        {"setData 30", [&](PTR64 p) { package_setData(p, source.data(), 30); }, false},
        {"setData 2^32-3", [&](PTR64 p) { package_setData(p, source.data(), 0xFFFFFFFD); }, false},
        {"setData 2^32-1", [&](PTR64 p) { package_setData(p, source.data(), 0xFFFFFFFF); }, false},
        {"setFrame 32", [&](PTR64 p) { package_setFrame(p, source.data(), 32); }, true},
        {"setFrame 33", [&](PTR64 p) { package_setFrame(p, source.data(), 33); }, false},
        {"setFrame 2^32-1", [&](PTR64 p) { package_setFrame(p, source.data(), 0xFFFFFFFF); }, false},
        {"setAudioData 15", [&](PTR64 p) { package_setAudioData(p, source.data(), 15); }, true},
        {"setAudioData 16", [&](PTR64 p) { package_setAudioData(p, source.data(), 16); }, false},
        {"setAudioData 2^32-17", [&](PTR64 p) { package_setAudioData(p, source.data(), 0xFFFFFFEF); }, false},
        {"setAudioData 5 behind 2 entries",
         [&](PTR64 p) {
             // Two entries push the start of the audio from byte 17 to byte 27, which leaves room
             // for exactly 5 bytes.
             package_setAudioDestCount(p, 2);
             package_setAudioData(p, source.data(), 5);
         },
         true},
        {"setAudioData 6 or 2^32-27 behind 2 entries",
         [&](PTR64 p) {
             package_setAudioDestCount(p, 2);
             package_setAudioData(p, source.data(), 6);
             package_setAudioData(p, source.data(), 0xFFFFFFE5);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The package still holds an earlier message, sent encrypted.
        Package* pk = take();
        Bytes earlier(pk->allocated - 3, 0x55);
        earlier[13] = 0;  // destcount, so the audio bytes start right behind the audio header
        // The type is set apart from the payload because package_setData does not change it; it is
        // also the one thing a refusal must keep.
        package_setType(handle(pk), 9);
        package_setData(handle(pk), earlier.data(), static_cast<UINT32>(earlier.size()));
        // The whole encrypted buffer gets its own marker, so a getter that still read from it
        // after a refusal would return 0x66 bytes.
        memset(pk->encrypted, 0x66, package_encryptedRoom(pk->allocated));
        pk->is_encrypted = true;
        c.write(handle(pk));
        size_t written = 0;
        for (UINT32 i = 0; i < pk->allocated; ++i) written += pk->data[i] == 0x77;
        // 0x77 occurs only in the source, since the earlier message holds 0x55 and zero, so
        // finding it in data means that the copy took place.
        EXPECT_EQ(written > 0, c.fits);
        if (!c.fits) expectEmptied(pk, 9);
    }
}

TEST_F(PackageTest, SetDataFramesThePayload) {
    Package* pk = take();
    pk->is_encrypted = true;
    package_setType(handle(pk), 3);
    const BYTE payload[] = {10, 20, 30, 40, 50};
    package_setData(handle(pk), payload, 5);
    EXPECT_FALSE(pk->is_encrypted);
    EXPECT_EQ(package_getLength(handle(pk)), 5u);
    EXPECT_EQ(frameOf(pk), (Bytes{3, 5, 0, 10, 20, 30, 40, 50}));

    // A null source is accepted with length 0 and leaves a bare header with the type kept.
    package_setData(handle(pk), nullptr, 0);
    EXPECT_EQ(frameOf(pk), (Bytes{3, 0, 0}));
}

TEST_F(PackageTest, SetFrameRoundTripsAndClearsEncrypted) {
    Package* pk = take(100);
    Bytes frame = {9, 4, 0, 1, 2, 3, 4};
    pk->is_encrypted = true;
    package_setFrame(handle(pk), frame.data(), static_cast<UINT32>(frame.size()));
    EXPECT_FALSE(pk->is_encrypted);
    EXPECT_EQ(frameOf(pk), frame);

    // A short frame is copied as it stands; the header says what it says.
    const BYTE two[] = {5, 1};
    // Only two bytes are replaced, the type and the low byte of the size. The high byte is still 0
    // from the frame before, which is why the length reads as 1.
    package_setFrame(handle(pk), two, 2);
    EXPECT_EQ(package_getType(handle(pk)), 5u);
    EXPECT_EQ(package_getLength(handle(pk)), 1u);
    // Nothing is expected of the result; the call only has to cope with a null source of length 0.
    package_setFrame(handle(pk), nullptr, 0);
}

TEST_F(PackageTest, EncryptedFlagSelectsTheFrameBufferButNotThePayload) {
    Package* pk = take();
    const BYTE plain[] = {1, 2, 0, 0xAA, 0xBB};
    package_setFrame(handle(pk), plain, sizeof plain);
    const BYTE sealed[] = {1, 2, 0, 0xCC, 0xDD};
    // The bytes go straight into the encrypted buffer. They carry the same header as the plain
    // frame and differ in the payload, so the result shows which buffer was read.
    memcpy(pk->encrypted, sealed, sizeof sealed);
    pk->is_encrypted = true;

    EXPECT_EQ(frameOf(pk), Bytes(sealed, sealed + 5));
    BYTE payload[32];
    UINT32 n = 0;
    // package_getData takes the plain payload even while the flag is set, so a caller gets
    // readable bytes from a package whose frame goes out encrypted.
    package_getData(handle(pk), payload, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(Bytes(payload, payload + 2), (Bytes{0xAA, 0xBB}));
}

TEST_F(PackageTest, SizeBeyondTheBufferYieldsNothing) {
    Package* pk = take();
    // Size 29 makes a frame of 32 bytes and fills the buffer exactly, 30 is one too many, and
    // 65535 is the most the field can hold.
    for (UINT32 size : {29u, 30u, 65535u}) {
        SCOPED_TRACE(size);
        package_setLength(handle(pk), size);
        BYTE out[64];
        UINT32 n = 99;
        package_getFrame(handle(pk), out, &n);
        EXPECT_EQ(n, size <= 29 ? 32u : 0u);
        n = 99;
        package_getData(handle(pk), out, &n);
        EXPECT_EQ(n, size <= 29 ? 29u : 0u);
        package_setAudioDestCount(handle(pk), 0);
        // With no entries the audio is the payload minus its 14-byte header, so size 29 gives 15
        // bytes.
        EXPECT_EQ(package_getAudioData(handle(pk), out), size <= 29 ? size - 14 : 0u);
    }
}

TEST_F(PackageTest, AudioDataNeedsALengthThatCoversIt) {
    Package* pk = take(64);
    PTR64 p = handle(pk);
    const BYTE audio[] = {1, 2, 3, 4};
    package_setAudioDestCount(p, 2);
    package_setAudioData(p, audio, 4);
    BYTE out[64];
    struct Case {
        UINT32 size;
        UINT32 audioBytes;
    };
    // 14 + 5 * 2 = 24 payload bytes precede the audio bytes.
    for (Case c : {Case{0, 0}, Case{23, 0}, Case{24, 0}, Case{26, 2}, Case{28, 4}}) {
        SCOPED_TRACE(c.size);
        package_setLength(p, c.size);
        ASSERT_EQ(package_getAudioData(p, out), c.audioBytes);
        EXPECT_EQ(Bytes(out, out + c.audioBytes), Bytes(audio, audio + c.audioBytes));
    }
}

}  // namespace
