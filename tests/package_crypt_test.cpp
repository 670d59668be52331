// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "AES.h"
#include "crypt.h"
#include "package.h"
#include "packageprocessor.h"
#include "support/bytes.h"

namespace {

Package* record(PTR64 pkg) { return reinterpret_cast<Package*>(pkg); }

Bytes frameOf(PTR64 pkg) {
    Bytes frame(record(pkg)->allocated);
    UINT32 length = 0;
    package_getFrame(pkg, frame.data(), &length);
    frame.resize(length);
    return frame;
}

Bytes dataOf(PTR64 pkg) {
    Bytes data(record(pkg)->allocated);
    UINT32 length = 0;
    package_getData(pkg, data.data(), &length);
    data.resize(length);
    return data;
}

// Both buffers and the mark, to show that a refused call changed nothing.
struct Snapshot {
    Bytes data, encrypted;
    bool is_encrypted;
    bool operator==(const Snapshot& o) const {
        return data == o.data && encrypted == o.encrypted && is_encrypted == o.is_encrypted;
    }
};

Snapshot snapshot(PTR64 pkg) {
    const Package* r = record(pkg);
    return {Bytes(r->data, r->data + r->allocated), Bytes(r->encrypted, r->encrypted + r->allocated),
            r->is_encrypted};
}

// A sending and a receiving processor, and a cipher handle per direction.
class PackageCrypt : public ::testing::Test {
protected:
    void SetUp() override { useCipher(128, 128); }
    void TearDown() override {
        for (PTR64 pkg : taken) pproc_freePackage(sender, pkg);
        pproc_delete(sender);
        pproc_delete(receiver);
        crypt_aes_destroy(enc);
        crypt_aes_destroy(dec);
    }

    void useCipher(int keyBits, int blockBits) {
        crypt_aes_destroy(enc);
        crypt_aes_destroy(dec);
        key = randomBytes(keyBits / 8, 31);
        enc = crypt_aes_create(keyBits, blockBits);
        dec = crypt_aes_create(keyBits, blockBits);
        crypt_aes_setEncryptKey(enc, key.data());
        crypt_aes_setDecryptKey(dec, key.data());
    }

    // A package for sending, holding `payload` under type 7.
    PTR64 outgoing(const Bytes& payload) {
        PTR64 pkg = pproc_allocPackage(sender, static_cast<UINT32>(payload.size() + 3));
        taken.push_back(pkg);
        package_setType(pkg, 7);
        static const BYTE none = 0;  // never hand on a null source, even for 0 bytes
        package_setData(pkg, payload.empty() ? &none : payload.data(), static_cast<UINT32>(payload.size()));
        return pkg;
    }

    // The package that the receiving side cuts from `frame`, fed in two chunks.
    PTR64 received(const Bytes& frame) {
        std::size_t half = frame.size() / 2;
        pproc_incoming(receiver, frame.data(), static_cast<UINT32>(half));
        pproc_incoming(receiver, frame.data() + half, static_cast<UINT32>(frame.size() - half));
        PTR64 pkg = pproc_nextPackage(receiver);
        return pkg;
    }

    void giveBack(PTR64 pkg) { pproc_freePackage(receiver, pkg); }

    Bytes key;
    PTR64 enc = 0, dec = 0;
    PTR64 sender = pproc_create(), receiver = pproc_create();
    std::vector<PTR64> taken;
};

TEST_F(PackageCrypt, EncryptedFrameDecryptsOnTheReceivingSide) {
    for (UINT32 n : {0u, 1u, 15u, 16u, 17u, 300u, 4095u}) {
        SCOPED_TRACE("payload " + std::to_string(n));
        const Bytes payload = randomBytes(n, n);
        PTR64 pkg = outgoing(payload);
        package_encrypt(pkg, enc);

        const UINT32 c = (n / 16 + 1) * 16;
        EXPECT_EQ(package_getLength(pkg), c);
        Bytes frame = frameOf(pkg);
        ASSERT_EQ(frame.size(), 3 + c);
        EXPECT_EQ(frame[0], 7);
        EXPECT_EQ(frame[1] | frame[2] << 8, static_cast<int>(c));
        Bytes expected(c);
        crypt_aes_encrypt(enc, payload.data(), expected.data(), n);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frame.begin() + 3));

        PTR64 in = received(frame);
        ASSERT_NE(in, 0);
        package_decrypt(in, dec);
        EXPECT_EQ(package_getType(in), 7u);
        EXPECT_EQ(package_getLength(in), n);
        EXPECT_EQ(dataOf(in), payload);
        giveBack(in);
    }
}

TEST_F(PackageCrypt, WideBlocksTravelToo) {
    useCipher(192, 256);
    const Bytes payload = randomBytes(90, 32);
    PTR64 pkg = outgoing(payload);
    ASSERT_GE(record(pkg)->allocated, 3u + 96u);
    package_encrypt(pkg, enc);
    EXPECT_EQ(package_getLength(pkg), 96u);

    PTR64 in = received(frameOf(pkg));
    package_decrypt(in, dec);
    EXPECT_EQ(dataOf(in), payload);
    giveBack(in);
}

// Every payload each of the nine ciphers accepts travels in a package asked
// for its frame length, and so does one filling the whole frame buffer of
// each class: the encrypted buffer holds the widest padding.
TEST_F(PackageCrypt, EveryAcceptedPayloadFitsItsPackageWithEveryBlockLength) {
    const Bytes source = randomBytes(CRYPT_AES_MAX_PLAINTEXT, 45);
    Bytes frame(PPOOL_MAXSIZE), payload(PPOOL_MAXSIZE);
    for (int keyBits : {128, 192, 256}) {
        for (int blockBits : {128, 192, 256}) {
            useCipher(keyBits, blockBits);
            const UINT32 block = static_cast<UINT32>(blockBits) / 8;
            const UINT32 limit = CRYPT_AES_MAX_PADDED / block * block - 1;
            // (request, payload length) rows: frame-length requests first.
            std::vector<std::pair<UINT32, UINT32>> rows;
            for (UINT32 n = 0; n <= limit; ++n) rows.emplace_back(3 + n, n);
            for (UINT32 allocated = 32; allocated - 3 <= limit; allocated *= 2) {
                rows.emplace_back(allocated - PPOOL_SLACK, allocated - 3);
            }
            for (auto [request, n] : rows) {
                SCOPED_TRACE(testing::Message() << keyBits << "-bit key, " << blockBits
                                                << "-bit block, request " << request << ", payload " << n);
                PTR64 pkg = pproc_allocPackage(sender, request);
                ASSERT_GE(record(pkg)->allocated, 3 + n);
                package_setType(pkg, 7);
                package_setData(pkg, source.data(), n);
                package_encrypt(pkg, enc);
                ASSERT_EQ(package_getLength(pkg), (n / block + 1) * block);
                UINT32 length = 0;
                package_getFrame(pkg, frame.data(), &length);
                ASSERT_EQ(length, 3 + package_getLength(pkg));
                pproc_freePackage(sender, pkg);

                PTR64 in = received(Bytes(frame.begin(), frame.begin() + length));
                ASSERT_NE(in, 0);
                package_decrypt(in, dec);
                package_getData(in, payload.data(), &length);
                giveBack(in);
                ASSERT_EQ(length, n);
                ASSERT_TRUE(std::equal(source.begin(), source.begin() + n, payload.begin()));
            }
        }
    }
}

TEST_F(PackageCrypt, ClearedMarkSendsThePlainBuffer) {
    const Bytes payload = randomBytes(20, 33);
    PTR64 pkg = outgoing(payload);
    package_encrypt(pkg, enc);
    package_clearEncrypted(pkg);

    Bytes frame = frameOf(pkg);
    ASSERT_EQ(frame.size(), 3u + 32u);  // size still announces the ciphertext
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 3));
    package_clearEncrypted(0);
}

// Whatever makes decryption yield nothing, the package is left empty: a
// host reading "length not 0" as "decrypted" never takes raw bytes for
// plaintext, and no getter shows the ciphertext or what the buffer held.
TEST_F(PackageCrypt, DecryptionThatYieldsNothingEmptiesThePackage) {
    AES raw;
    raw.SetParameters(128, 128);
    raw.StartEncryption(key.data());
    Bytes badPad(32, 0x00);  // last decrypted byte 0
    raw.Encrypt(badPad.data(), badPad.data(), 2, AES::ECB);
    Bytes sealed(16);
    const Bytes plain = randomBytes(10, 44);
    ASSERT_EQ(crypt_aes_encrypt(enc, plain.data(), sealed.data(), 10), 16);

    constexpr UINT32 kAsReceived = 0xFFFFFFFF;
    struct Case {
        const char* name;
        Bytes payload;
        UINT32 forgedSize;  // written over `size` after receipt
        bool marked;        // a previous use left the encrypted mark
    };
    const Case cases[] = {
        {"bad padding", badPad, kAsReceived, false},
        {"not whole blocks", Bytes(20, 0x42), kAsReceived, false},
        {"empty payload", Bytes(), kAsReceived, false},
        {"bad padding, package marked", badPad, kAsReceived, true},
        {"valid ciphertext, size one past the room", sealed, 64 - 2, false},
        {"valid ciphertext, size far past the room", sealed, 65535, true},
        {"valid ciphertext, size a whole block past the room", sealed, 64 + 16 - 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame(3 + c.payload.size());
        frame[0] = 9;
        frame[1] = static_cast<BYTE>(c.payload.size());
        std::copy(c.payload.begin(), c.payload.end(), frame.begin() + 3);
        PTR64 in = received(frame);
        ASSERT_NE(in, 0);
        Package* pk = record(in);
        if (c.forgedSize != kAsReceived) {
            ASSERT_EQ(pk->allocated, 64u) << "the forged sizes are for this class";
        }
        std::fill(pk->data + frame.size(), pk->data + pk->allocated, 0xEE);  // an earlier message
        if (c.forgedSize != kAsReceived) package_setLength(in, c.forgedSize);
        pk->is_encrypted = c.marked;
        package_decrypt(in, dec);
        EXPECT_EQ(package_getLength(in), 0u);
        EXPECT_EQ(package_getType(in), 9u);
        EXPECT_FALSE(pk->is_encrypted);
        EXPECT_EQ(frameOf(in), (Bytes{9, 0, 0}));
        EXPECT_TRUE(dataOf(in).empty());
        EXPECT_EQ(Bytes(pk->data + 1, pk->data + pk->allocated), Bytes(pk->allocated - 1, 0));
        giveBack(in);
    }
}

// Whatever stops the encryption, the host asked for it: the frame that
// leaves is an empty one of the package's type, never the plaintext.
TEST_F(PackageCrypt, RefusedEncryptionSendsAnEmptyFrameNotThePlaintext) {
    PTR64 unconfigured = crypt_aes_create(100, 128);
    struct Case {
        const char* name;
        PTR64 pkg;
        PTR64 cipher;
    };
    // Over the cipher's limit: 4096 payload bytes would pad to 4112.
    PTR64 big = outgoing(randomBytes(4096, 34));
    PTR64 beyond = outgoing(randomBytes(16, 36));
    package_setLength(beyond, record(beyond)->allocated - 2);
    const Case cases[] = {
        {"cipher without valid lengths", outgoing(randomBytes(40, 38)), unconfigured},
        {"payload over the cipher's limit", big, enc},
        {"size beyond the buffer", beyond, enc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        package_encrypt(c.pkg, c.cipher);
        EXPECT_TRUE(record(c.pkg)->is_encrypted);
        EXPECT_EQ(package_getLength(c.pkg), 0u);
        EXPECT_EQ(frameOf(c.pkg), (Bytes{7, 0, 0}));
    }
    crypt_aes_destroy(unconfigured);
}

// One message to several recipients: each encryption seals the plaintext
// the host wrote, not the ciphertext length the previous one left, even
// with a refusal in between.
TEST_F(PackageCrypt, EveryEncryptionOfOnePackageSealsTheSamePlaintext) {
    const Bytes payload = randomBytes(20, 39);
    PTR64 pkg = outgoing(payload);
    // What an earlier use of the buffer left behind the payload.
    std::fill(record(pkg)->msg + payload.size(), record(pkg)->data + record(pkg)->allocated, 0xee);
    PTR64 other = crypt_aes_create(128, 128);
    const Bytes otherKey = randomBytes(16, 40);
    crypt_aes_setEncryptKey(other, otherKey.data());
    PTR64 unconfigured = crypt_aes_create(100, 128);

    package_encrypt(pkg, enc);
    const Bytes first = frameOf(pkg);
    package_encrypt(pkg, other);
    const Bytes second = frameOf(pkg);
    package_encrypt(pkg, unconfigured);
    EXPECT_EQ(frameOf(pkg), (Bytes{7, 0, 0}));
    package_clearEncrypted(pkg);
    package_encrypt(pkg, enc);
    EXPECT_EQ(frameOf(pkg), first);

    ASSERT_EQ(second.size(), 3u + 32u);
    Bytes opened(second.begin() + 3, second.end());
    PTR64 otherDec = crypt_aes_create(128, 128);
    crypt_aes_setDecryptKey(otherDec, otherKey.data());
    INT32 n = crypt_aes_decrypt(otherDec, opened.data(), opened.data(), static_cast<UINT32>(opened.size()));
    opened.resize(static_cast<size_t>(std::max(n, 0)));
    EXPECT_EQ(opened, payload);
    for (PTR64 h : {other, otherDec, unconfigured}) crypt_aes_destroy(h);
}

// Once something rewrites the length, the next encryption seals what it
// now says, also when it happens to equal the last ciphertext length.
TEST_F(PackageCrypt, RewrittenLengthIsWhatTheNextEncryptionSeals) {
    const Bytes second = randomBytes(32, 41);
    Bytes secondFrame(3 + second.size());
    secondFrame[0] = 7;
    secondFrame[1] = static_cast<BYTE>(second.size());
    std::copy(second.begin(), second.end(), secondFrame.begin() + 3);
    struct Case {
        const char* name;
        void (*rewrite)(PTR64 pkg, const Bytes& frame);
        Bytes expected;
    };
    const Case cases[] = {
        {"setData", [](PTR64 pkg, const Bytes& f) { package_setData(pkg, f.data() + 3, 32); }, second},
        {"setFrame", [](PTR64 pkg, const Bytes& f) { package_setFrame(pkg, f.data(), 35); }, second},
        {"setLength", [](PTR64 pkg, const Bytes& f) {
             package_setData(pkg, f.data() + 3, 32);
             package_setLength(pkg, 5);
         }, Bytes(second.begin(), second.begin() + 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PTR64 pkg = outgoing(randomBytes(20, 42));
        package_encrypt(pkg, enc);
        ASSERT_EQ(package_getLength(pkg), 32u);
        c.rewrite(pkg, secondFrame);
        package_encrypt(pkg, enc);
        PTR64 in = received(frameOf(pkg));
        package_decrypt(in, dec);
        EXPECT_EQ(dataOf(in), c.expected);
        giveBack(in);
    }
}

// A relay decrypts what one client sent and encrypts it for the others.
TEST_F(PackageCrypt, DecryptedPackageEncryptsItsPlaintextForEachRecipient) {
    const Bytes payload = randomBytes(50, 43);
    PTR64 pkg = outgoing(payload);
    package_encrypt(pkg, enc);
    PTR64 in = received(frameOf(pkg));
    package_decrypt(in, dec);
    for (int recipient = 0; recipient < 2; ++recipient) {
        SCOPED_TRACE(recipient);
        package_encrypt(in, enc);
        PTR64 there = received(frameOf(in));
        package_decrypt(there, dec);
        EXPECT_EQ(dataOf(there), payload);
        giveBack(there);
    }
    giveBack(in);
}

TEST_F(PackageCrypt, MissingPackageOrHeaderIsIgnored) {
    package_encrypt(0, enc);
    package_decrypt(0, dec);

    PTR64 pkg = outgoing(randomBytes(16, 37));
    PackageHeader* header = record(pkg)->header;
    record(pkg)->header = nullptr;
    const Snapshot before = snapshot(pkg);
    package_encrypt(pkg, enc);
    package_decrypt(pkg, dec);
    EXPECT_TRUE(snapshot(pkg) == before);
    record(pkg)->header = header;
}

}  // namespace
