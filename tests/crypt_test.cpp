// SPDX-License-Identifier: MIT
#include "crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AES.h"
#include "support/bytes.h"

namespace {

// Checks the AES handle functions by comparing what they return and write with a raw cipher
// object, with the original plaintext and with guard bytes around the output. The parameterized
// fixture keys one handle for encryption and another for decryption, then runs its tests for
// several key and block lengths. Plain tests after it cover exact padding bytes, handles with
// unsupported lengths, handles with no key, and use from several threads. Throughout, a refused
// call returns 0 and must leave the output as it was.
constexpr UINT32 kScratch = 4096;
// Output buffers start filled with this value, so a byte written where none should be shows up as
// a difference.
constexpr BYTE kGuard = 0xEE;

// Both lengths are in bits, as crypt_aes_create takes them; the fixture divides by 8 wherever it
// needs bytes.
struct Lengths {
    int keyBits;
    int blockBits;
};

// One encrypting and one decrypting handle under the same key, plus a raw
// cipher object for building ciphertexts the handles would never produce.
class CryptHandles : public ::testing::TestWithParam<Lengths> {
protected:
    void SetUp() override {
        key = randomBytes(GetParam().keyBits / 8, 11);
        enc = crypt_aes_create(GetParam().keyBits, GetParam().blockBits);
        dec = crypt_aes_create(GetParam().keyBits, GetParam().blockBits);
        crypt_aes_setEncryptKey(enc, key.data());
        // The two directions need separate handles, because setting a decryption key on a handle
        // turns it to decryption.
        crypt_aes_setDecryptKey(dec, key.data());
        raw.SetParameters(GetParam().keyBits, GetParam().blockBits);
        b = static_cast<UINT32>(GetParam().blockBits / 8);
        // The longest plaintext whose padded form still fits in kScratch bytes. Blocks of 16 give
        // 4095; blocks of 24 give 4096 / 24 = 170 blocks, 4080 bytes, so 4079.
        maxPlain = kScratch / b * b - 1;
    }
    void TearDown() override {
        crypt_aes_destroy(enc);
        crypt_aes_destroy(dec);
    }

    // Padding adds at least one byte, so a length already on a block boundary grows by a whole
    // block: with b = 16, 15 becomes 16 but 16 becomes 32.
    UINT32 padded(UINT32 n) const { return (n / b + 1) * b; }

    // Ciphertext of exactly these blocks, with no padding added.
    Bytes rawEncrypt(const Bytes& blocks) {
        Bytes ct(blocks.size());
        // The same raw object serves both directions, so each helper sets the key for its own
        // direction before use. Sizes must be whole blocks, since the division by b drops any
        // remainder.
        raw.StartEncryption(key.data());
        raw.Encrypt(blocks.data(), ct.data(), static_cast<UINT32>(blocks.size() / b), AES::ECB);
        return ct;
    }
    // Returns the padding along with the plaintext, which lets a test inspect the pad bytes that
    // the decrypting handle strips.
    Bytes rawDecrypt(const Bytes& ct) {
        Bytes pt(ct.size());
        raw.StartDecryption(key.data());
        raw.Decrypt(ct.data(), pt.data(), static_cast<UINT32>(ct.size() / b), AES::ECB);
        return pt;
    }

    Bytes key;
    PTR64 enc = 0, dec = 0;
    AES raw;
    UINT32 b = 0, maxPlain = 0;
};

TEST_P(CryptHandles, PaddingFillsToTheNextWholeBlock) {
    for (UINT32 n : {0u, 1u, b - 1, b, b + 1, 2 * b - 1, 2 * b, maxPlain - b, maxPlain}) {
        SCOPED_TRACE("length " + std::to_string(n));
        Bytes pt = randomBytes(n, n);
        // One block more than the ciphertext needs; that last block must still hold the guard
        // value after the call.
        Bytes ct(padded(n) + b, kGuard);
        ASSERT_EQ(crypt_aes_encrypt(enc, pt.data(), ct.data(), n), static_cast<INT32>(padded(n)));
        EXPECT_EQ(Bytes(ct.end() - b, ct.end()), Bytes(b, kGuard));

        ct.resize(padded(n));
        Bytes clear = rawDecrypt(ct);
        const BYTE pad = static_cast<BYTE>(padded(n) - n);
        EXPECT_TRUE(std::equal(pt.begin(), pt.end(), clear.begin()));
        // Count and value are the same number: with b = 16, 15 bytes of plaintext end in a single
        // 1, and 16 bytes are followed by sixteen bytes of 16.
        EXPECT_EQ(Bytes(clear.begin() + n, clear.end()), Bytes(pad, pad));
    }
}

TEST_P(CryptHandles, EveryLengthRoundTrips) {
    const Bytes pt = randomBytes(maxPlain, 12);
    Bytes ct(kScratch), back(kScratch);
    for (UINT32 n = 0; n <= maxPlain; ++n) {
        INT32 c = crypt_aes_encrypt(enc, pt.data(), ct.data(), n);
        ASSERT_EQ(c, static_cast<INT32>(padded(n))) << "length " << n;
        ASSERT_EQ(crypt_aes_decrypt(dec, ct.data(), back.data(), static_cast<UINT32>(c)),
                  static_cast<INT32>(n))
            << "length " << n;
        ASSERT_TRUE(std::equal(pt.begin(), pt.begin() + n, back.begin())) << "length " << n;
    }
}

TEST_P(CryptHandles, InPlaceMatchesSeparateBuffers) {
    for (UINT32 n : {0u, b - 1, b, 3 * b + 5, maxPlain}) {
        SCOPED_TRACE("length " + std::to_string(n));
        Bytes pt = randomBytes(n, 13), ct(padded(n));
        crypt_aes_encrypt(enc, pt.data(), ct.data(), n);

        Bytes buf = pt;
        // The buffer must have room for the padding before encrypting in place, because the
        // ciphertext is always longer than the plaintext.
        buf.resize(padded(n));
        ASSERT_EQ(crypt_aes_encrypt(enc, buf.data(), buf.data(), n), static_cast<INT32>(padded(n)));
        EXPECT_EQ(buf, ct);
        ASSERT_EQ(crypt_aes_decrypt(dec, buf.data(), buf.data(), padded(n)), static_cast<INT32>(n));
        EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));
    }
}

TEST_P(CryptHandles, OverLimitLengthsAreRefusedUnread) {
    // The inputs are far shorter than the lengths claimed: a refusal that
    // still read or wrote would run off them.
    const Bytes in = randomBytes(b, 14);
    Bytes out(2 * b, kGuard);
    // The first length is a whole number of blocks, so padding would push it past the limit: for b
    // = 16, 4096 would need 4112. The last one would make a 32-bit padded length wrap around, to 0
    // for b = 16 and to 8 for b = 24.
    for (UINT32 n : {maxPlain + 1, kScratch, kScratch + 1, 0xFFFFFFFFu}) {
        EXPECT_EQ(crypt_aes_encrypt(enc, in.data(), out.data(), n), 0) << "length " << n;
    }
    // These are either not whole blocks or too long. For b = 24 the fourth is 4104, a whole number
    // of blocks but just over the 4096 limit.
    for (UINT32 n : {1u, b - 1, b + 1, kScratch / b * b + b, kScratch + b, 0xFFFFFFFFu}) {
        EXPECT_EQ(crypt_aes_decrypt(dec, in.data(), out.data(), n), 0) << "length " << n;
    }
    // Zero is a multiple of the block length, but there is no last byte to read a pad value from.
    EXPECT_EQ(crypt_aes_decrypt(dec, nullptr, out.data(), 0), 0);
    EXPECT_EQ(out, Bytes(2 * b, kGuard));
}

// Decryption stores back every byte of dataout it may fill, whatever the
// padding: a refusal must still leave each one as it was, in place too.
TEST_P(CryptHandles, BadPadValueLeavesOutputUntouched) {
    // A valid pad value lies between 1 and b, so these are the values just outside that range and
    // the largest a byte can hold. The handles never write such padding, hence the raw cipher.
    for (int last : {0, static_cast<int>(b) + 1, 255}) {
        SCOPED_TRACE("last byte " + std::to_string(last));
        Bytes blocks = randomBytes(2 * b, 15);
        blocks.back() = static_cast<BYTE>(last);
        const Bytes ct = rawEncrypt(blocks);
        Bytes out(2 * b, kGuard);
        EXPECT_EQ(crypt_aes_decrypt(dec, ct.data(), out.data(), 2 * b), 0);
        EXPECT_EQ(out, Bytes(2 * b, kGuard));
        // In place, the output is also the input, so an untouched output means the caller still
        // has its ciphertext.
        Bytes buf = ct;
        EXPECT_EQ(crypt_aes_decrypt(dec, buf.data(), buf.data(), 2 * b), 0);
        EXPECT_EQ(buf, ct);
    }
}

// One, two and many blocks, so the last block's bytes are chosen both on
// their own and after whole blocks; the bytes past the plaintext, up to and
// beyond the longest one (length - 1), keep what they held.
TEST_P(CryptHandles, OnlyTheLastPadByteCounts) {
    for (UINT32 blocks : {1u, 2u, 9u}) {
        for (UINT32 pad : {1u, 2u, b - 1, b}) {
            if (blocks == 1 && pad == b) continue;  // no plaintext: refused
            SCOPED_TRACE("blocks " + std::to_string(blocks) + ", pad " + std::to_string(pad));
            const UINT32 length = blocks * b;
            Bytes plain = randomBytes(length, pad);  // other pad bytes are noise
            plain.back() = static_cast<BYTE>(pad);
            Bytes out(length + b, kGuard);
            ASSERT_EQ(crypt_aes_decrypt(dec, rawEncrypt(plain).data(), out.data(), length),
                      static_cast<INT32>(length - pad));
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + (length - pad), plain.begin()));
            // The guard must survive over the pad bytes and the spare block. With b = 16, two
            // blocks and a pad of 2, 30 bytes are written and 18 stay.
            EXPECT_EQ(Bytes(out.begin() + (length - pad), out.end()), Bytes(pad + b, kGuard));
        }
    }
}

TEST_P(CryptHandles, WholeBlockOfPaddingIsEmptyAndWritesNothing) {
    Bytes ct(b);
    ASSERT_EQ(crypt_aes_encrypt(enc, nullptr, ct.data(), 0), static_cast<INT32>(b));
    Bytes out(b, kGuard);
    // A result of 0 stands for an empty message here and for a refusal elsewhere, so the return
    // value alone does not tell them apart.
    EXPECT_EQ(crypt_aes_decrypt(dec, ct.data(), out.data(), b), 0);
    EXPECT_EQ(out, Bytes(b, kGuard));
}

// A handle keyed for one direction would give bytes that pass the padding
// check about one time in sixteen in the other: it refuses it instead.
TEST_P(CryptHandles, RefusesTheDirectionItWasNotKeyedFor) {
    const Bytes pt = randomBytes(b + 3, 23);
    Bytes ct(padded(b + 3));
    ASSERT_EQ(crypt_aes_encrypt(enc, pt.data(), ct.data(), b + 3), static_cast<INT32>(ct.size()));
    struct Case {
        const char* what;
        PTR64 handle;
        bool encrypt;
    };
    for (const Case& c : {Case{"encrypt on a decryption key", dec, true},
                          Case{"decrypt on an encryption key", enc, false}}) {
        SCOPED_TRACE(c.what);
        Bytes out(kScratch, kGuard);
        const INT32 got = c.encrypt ? crypt_aes_encrypt(c.handle, pt.data(), out.data(), b + 3)
                                    : crypt_aes_decrypt(c.handle, ct.data(), out.data(), padded(b + 3));
        EXPECT_EQ(got, 0);
        EXPECT_EQ(out, Bytes(kScratch, kGuard));
    }
}

// The key setter called last decides: each re-keying turns the handle to
// its direction and away from the other.
TEST_P(CryptHandles, RekeyedHandleSwitchesDirection) {
    PTR64 both = crypt_aes_create(GetParam().keyBits, GetParam().blockBits);
    crypt_aes_setEncryptKey(both, key.data());
    crypt_aes_setDecryptKey(both, key.data());
    Bytes pt = randomBytes(b + 3, 16), ct(padded(b + 3)), back(ct.size());
    crypt_aes_encrypt(enc, pt.data(), ct.data(), b + 3);
    ASSERT_EQ(crypt_aes_decrypt(both, ct.data(), back.data(), padded(b + 3)), static_cast<INT32>(b + 3));
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), back.begin()));
    EXPECT_EQ(crypt_aes_encrypt(both, pt.data(), back.data(), b + 3), 0);

    crypt_aes_setEncryptKey(both, key.data());
    Bytes again(ct.size());
    ASSERT_EQ(crypt_aes_encrypt(both, pt.data(), again.data(), b + 3), static_cast<INT32>(ct.size()));
    EXPECT_EQ(again, ct);
    EXPECT_EQ(crypt_aes_decrypt(both, ct.data(), back.data(), padded(b + 3)), 0);
    crypt_aes_destroy(both);
}

INSTANTIATE_TEST_SUITE_P(Blocks, CryptHandles,
                         ::testing::Values(Lengths{128, 128}, Lengths{256, 128}, Lengths{192, 192},
                                           Lengths{128, 256}),
                         [](const ::testing::TestParamInfo<Lengths>& info) {
                             // Googletest requires these names to be unique and free of
                             // punctuation, so the lengths are joined with words, as in
                             // Key192Block192.
                             return "Key" + std::to_string(info.param.keyBits) + "Block" +
                                    std::to_string(info.param.blockBits);
                         });

TEST(CryptPublished, SixteenByteBlocksPadLikeTheWireFormat) {
    // An empty payload is one block of sixteen 0x10 bytes; fifteen bytes
    // take a single 0x01.
    const Bytes key = randomBytes(16, 17);
    PTR64 enc = crypt_aes_create(128, 128);
    crypt_aes_setEncryptKey(enc, key.data());
    AES raw;
    raw.SetParameters(128, 128);
    raw.StartEncryption(key.data());

    Bytes ct(16), expected(16);
    ASSERT_EQ(crypt_aes_encrypt(enc, nullptr, ct.data(), 0), 16);
    Bytes block(16, 0x10);
    raw.EncryptBlock(block.data(), expected.data());
    EXPECT_EQ(ct, expected);

    Bytes fifteen = randomBytes(15, 18);
    ASSERT_EQ(crypt_aes_encrypt(enc, fifteen.data(), ct.data(), 15), 16);
    // Replaces the sixteen-byte block with the fifteen bytes of plaintext, so that the appended
    // 0x01 completes it to 16 again.
    block = fifteen;
    block.push_back(0x01);
    raw.EncryptBlock(block.data(), expected.data());
    EXPECT_EQ(ct, expected);
    crypt_aes_destroy(enc);
}

TEST(CryptUnconfigured, HandleWithUnsupportedLengthsDoesNothing) {
    const Lengths bad[] = {{100, 128}, {128, 64}, {0, 0}, {128, 512}};
    const Bytes key = randomBytes(32, 19), in = randomBytes(64, 20);
    for (const Lengths& l : bad) {
        SCOPED_TRACE(std::to_string(l.keyBits) + "/" + std::to_string(l.blockBits));
        PTR64 h = crypt_aes_create(l.keyBits, l.blockBits);
        // Creation still yields a handle for unsupported lengths; the refusal comes from the later
        // calls, and the handle must still be destroyed.
        ASSERT_NE(h, 0);
        Bytes out(64, kGuard);
        crypt_aes_setEncryptKey(h, key.data());
        EXPECT_EQ(crypt_aes_encrypt(h, in.data(), out.data(), 10), 0);
        crypt_aes_setDecryptKey(h, key.data());
        EXPECT_EQ(crypt_aes_decrypt(h, in.data(), out.data(), 32), 0);
        EXPECT_EQ(out, Bytes(64, kGuard));
        crypt_aes_destroy(h);
    }
}

// Today's ciphertext under an all-zero schedule would pass for encryption.
TEST(CryptUnkeyed, RefusesBothDirectionsAndWritesNothing) {
    const Bytes in = randomBytes(64, 22);
    for (const Lengths& l : {Lengths{128, 128}, Lengths{192, 192}, Lengths{256, 256}}) {
        SCOPED_TRACE(std::to_string(l.keyBits) + "/" + std::to_string(l.blockBits));
        PTR64 h = crypt_aes_create(l.keyBits, l.blockBits);
        Bytes out(64, kGuard);
        EXPECT_EQ(crypt_aes_encrypt(h, in.data(), out.data(), 10), 0);
        // A keyed handle turns a null, empty plaintext into one block of padding, so the 0 here is
        // due to the missing key and not to the arguments.
        EXPECT_EQ(crypt_aes_encrypt(h, nullptr, out.data(), 0), 0);
        EXPECT_EQ(crypt_aes_decrypt(h, in.data(), out.data(), 32), 0);
        EXPECT_EQ(out, Bytes(64, kGuard));
        crypt_aes_destroy(h);
    }
}

// The first handles of the process, created on several threads at once
// (each case runs in a process of its own): every one must see complete
// tables and encrypt like a handle made afterwards.
TEST(CryptConcurrent, FirstHandlesOnSeveralThreads) {
    constexpr int kThreads = 4;
    const Bytes key = randomBytes(16, 22), pt = randomBytes(40, 23);
    // Sized before any thread starts, so each thread writes only to its own slot and the vector
    // never reallocates. 40 bytes pad to 48.
    std::vector<Bytes> results(kThreads, Bytes(48));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, t] {
            PTR64 h = crypt_aes_create(128, 128);
            crypt_aes_setEncryptKey(h, key.data());
            crypt_aes_encrypt(h, pt.data(), results[t].data(), 40);
            crypt_aes_destroy(h);
        });
    }
    for (auto& th : threads) th.join();
    PTR64 h = crypt_aes_create(128, 128);
    crypt_aes_setEncryptKey(h, key.data());
    Bytes expected(48);
    ASSERT_EQ(crypt_aes_encrypt(h, pt.data(), expected.data(), 40), 48);
    crypt_aes_destroy(h);
    for (const Bytes& r : results) EXPECT_EQ(r, expected);
}

// One keyed handle per direction shared by every thread: each call must
// keep its padding work to itself.
TEST(CryptConcurrent, SharedHandlesServeSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kMessages = 200;
    const Bytes key = randomBytes(16, 21);
    PTR64 enc = crypt_aes_create(128, 128);
    PTR64 dec = crypt_aes_create(128, 128);
    crypt_aes_setEncryptKey(enc, key.data());
    crypt_aes_setDecryptKey(dec, key.data());

    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int m = 0; m < kMessages; ++m) {
                // Spreads the lengths over 0 to 4095, the full range allowed for 16-byte blocks,
                // so threads using the same handle are mostly working on different lengths at any
                // moment.
                const UINT32 n = static_cast<UINT32>((t * kMessages + m) * 37 % 4096);
                Bytes pt = randomBytes(n, static_cast<unsigned>(t * kMessages + m));
                Bytes ct(kScratch), back(kScratch);
                INT32 c = crypt_aes_encrypt(enc, pt.data(), ct.data(), n);
                INT32 p = crypt_aes_decrypt(dec, ct.data(), back.data(), static_cast<UINT32>(c));
                if (p != static_cast<INT32>(n) || !std::equal(pt.begin(), pt.end(), back.begin()))
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    // The handles may go only once every thread has been joined, as the threads use them until
    // they end.
    crypt_aes_destroy(enc);
    crypt_aes_destroy(dec);
}

}  // namespace
