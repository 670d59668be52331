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

TEST_F(PackageCrypt, RejectedCiphertextGivesAnEmptyPayload) {
    AES raw;
    raw.SetParameters(128, 128);
    raw.StartEncryption(key.data());
    Bytes badPad(32, 0x00);  // last decrypted byte 0
    raw.Encrypt(badPad.data(), badPad.data(), 2, AES::ECB);

    const Bytes payloads[] = {badPad, Bytes(20, 0x42) /* not whole blocks */, Bytes()};
    for (const Bytes& payload : payloads) {
        SCOPED_TRACE("payload " + std::to_string(payload.size()));
        Bytes frame(3 + payload.size());
        frame[0] = 9;
        frame[1] = static_cast<BYTE>(payload.size());
        std::copy(payload.begin(), payload.end(), frame.begin() + 3);
        PTR64 in = received(frame);
        ASSERT_NE(in, 0);
        package_decrypt(in, dec);
        EXPECT_EQ(package_getLength(in), 0u);
        EXPECT_TRUE(dataOf(in).empty());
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
    // A payload that fits its buffer whose ciphertext would not: the full
    // buffer length pads to one block beyond it.
    PTR64 tight = outgoing(randomBytes(10, 35));
    package_setLength(tight, record(tight)->allocated - 3);
    PTR64 beyond = outgoing(randomBytes(16, 36));
    package_setLength(beyond, record(beyond)->allocated - 2);
    const Case cases[] = {
        {"cipher without valid lengths", outgoing(randomBytes(40, 38)), unconfigured},
        {"payload over the cipher's limit", big, enc},
        {"ciphertext beyond the buffer", tight, enc},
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

TEST_F(PackageCrypt, DecryptOfSizeBeyondTheBufferChangesNothing) {
    PTR64 pkg = outgoing(randomBytes(16, 36));
    package_setLength(pkg, record(pkg)->allocated - 2);
    const Snapshot before = snapshot(pkg);
    package_decrypt(pkg, dec);
    EXPECT_TRUE(snapshot(pkg) == before);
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
