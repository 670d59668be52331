#include "AES.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"

namespace {

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct Vector {
    const char* key;
    int blockBits;
    const char* plaintext;
    const char* ciphertext;
};

// FIPS-197 appendix C and B, then the published answers for 192- and
// 256-bit blocks. Between them they cover all nine key/block combinations,
// so each one also pins the round count chosen for that combination.
const Vector kVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", 128, "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", 128, "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 128,
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"2b7e151628aed2a6abf7158809cf4f3c", 128, "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"2b7e151628aed2a6abf7158809cf4f3c", 192, "3243f6a8885a308d313198a2e03707344a4093822299f31d",
     "b24d275489e82bb8f7375e0d5fcdb1f481757c538b65148a"},
    {"2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da5", 192,
     "3243f6a8885a308d313198a2e03707344a4093822299f31d", "725ae43b5f3161de806a7c93e0bca93c967ec1ae1b71e1cf"},
    {"2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe", 192,
     "3243f6a8885a308d313198a2e03707344a4093822299f31d", "0ebacf199e3315c2e34b24fcc7c46ef4388aa475d66c194c"},
    {"2b7e151628aed2a6abf7158809cf4f3c", 256,
     "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8",
     "7d15479076b69a46ffb3b3beae97ad8313f622f67fedb487de9f06b9ed9c8f19"},
    {"2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da5", 256,
     "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8",
     "5d7101727bb25781bf6715b0e6955282b9610e23a43c2eb062699f0ebf5887b2"},
    {"2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe", 256,
     "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8",
     "a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a"},
};

class AESKnownAnswer : public ::testing::TestWithParam<Vector> {};

TEST_P(AESKnownAnswer, EncryptsAndDecryptsOneObject) {
    const Vector& v = GetParam();
    Bytes key = fromHex(v.key), pt = fromHex(v.plaintext), ct = fromHex(v.ciphertext);
    AES aes;
    aes.SetParameters(static_cast<int>(key.size() * 8), v.blockBits);
    ASSERT_EQ(aes.Blocklen, v.blockBits / 8);

    aes.StartEncryption(key.data());
    Bytes out(pt.size());
    aes.EncryptBlock(pt.data(), out.data());
    EXPECT_EQ(out, ct);
    Bytes inPlace = pt;
    aes.EncryptBlock(inPlace.data(), inPlace.data());
    EXPECT_EQ(inPlace, ct);

    // The same object switches direction when the other schedule is set.
    aes.StartDecryption(key.data());
    aes.DecryptBlock(ct.data(), out.data());
    EXPECT_EQ(out, pt);
    aes.DecryptBlock(inPlace.data(), inPlace.data());
    EXPECT_EQ(inPlace, pt);
}

INSTANTIATE_TEST_SUITE_P(Published, AESKnownAnswer, ::testing::ValuesIn(kVectors));

struct Lengths {
    int keyBits;
    int blockBits;
};

const Lengths kAllLengths[] = {{128, 128}, {192, 128}, {256, 128}, {128, 192}, {192, 192},
                               {256, 192}, {128, 256}, {192, 256}, {256, 256}};

class AESLengths : public ::testing::TestWithParam<Lengths> {
protected:
    void SetUp() override {
        key = randomBytes(GetParam().keyBits / 8, 7);
        enc.SetParameters(GetParam().keyBits, GetParam().blockBits);
        enc.StartEncryption(key.data());
        dec.SetParameters(GetParam().keyBits, GetParam().blockBits);
        dec.StartDecryption(key.data());
        bs = GetParam().blockBits / 8;
    }
    Bytes key;
    AES enc, dec;
    std::size_t bs = 0;
};

TEST_P(AESLengths, BlocksRoundTrip) {
    for (unsigned seed = 0; seed < 32; ++seed) {
        Bytes pt = randomBytes(bs, seed), ct(bs), back(bs);
        enc.EncryptBlock(pt.data(), ct.data());
        EXPECT_NE(ct, pt);
        dec.DecryptBlock(ct.data(), back.data());
        EXPECT_EQ(back, pt) << "seed " << seed;
    }
}

TEST_P(AESLengths, EcbRunIsBlockByBlock) {
    constexpr UINT32 kBlocks = 5;
    Bytes pt = randomBytes(kBlocks * bs, 1), run(pt.size()), single(pt.size());
    enc.Encrypt(pt.data(), run.data(), kBlocks, AES::ECB);
    for (UINT32 k = 0; k < kBlocks; ++k) enc.EncryptBlock(&pt[k * bs], &single[k * bs]);
    EXPECT_EQ(run, single);

    Bytes back(pt.size());
    dec.Decrypt(run.data(), back.data(), kBlocks, AES::ECB);
    EXPECT_EQ(back, pt);

    Bytes inPlace = pt;
    enc.Encrypt(inPlace.data(), inPlace.data(), kBlocks, AES::ECB);
    EXPECT_EQ(inPlace, run);
    dec.Decrypt(inPlace.data(), inPlace.data(), kBlocks, AES::ECB);
    EXPECT_EQ(inPlace, pt);
}

TEST_P(AESLengths, CbcChainsFromZeroVector) {
    // Two equal blocks: ECB repeats itself, CBC must not.
    Bytes block = randomBytes(bs, 2);
    Bytes pt = block;
    pt.insert(pt.end(), block.begin(), block.end());
    Bytes ecb(pt.size()), cbc(pt.size());
    enc.Encrypt(pt.data(), ecb.data(), 2, AES::ECB);
    enc.Encrypt(pt.data(), cbc.data(), 2, AES::CBC);
    EXPECT_TRUE(std::equal(ecb.begin(), ecb.begin() + bs, ecb.begin() + bs));
    EXPECT_TRUE(std::equal(cbc.begin(), cbc.begin() + bs, ecb.begin()));  // zero IV

    Bytes chained(bs), expected(bs);
    for (std::size_t i = 0; i < bs; ++i) chained[i] = block[i] ^ cbc[i];
    enc.EncryptBlock(chained.data(), expected.data());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), cbc.begin() + bs));
}

TEST_P(AESLengths, CbcRunRoundTripsAndStartsAfresh) {
    constexpr UINT32 kBlocks = 6;
    Bytes pt = randomBytes(kBlocks * bs, 3), ct(pt.size()), again(pt.size()), back(pt.size());
    enc.Encrypt(pt.data(), ct.data(), kBlocks, AES::CBC);
    enc.Encrypt(pt.data(), again.data(), kBlocks, AES::CBC);
    EXPECT_EQ(again, ct);

    Bytes inPlace = pt;
    enc.Encrypt(inPlace.data(), inPlace.data(), kBlocks, AES::CBC);
    EXPECT_EQ(inPlace, ct);

    dec.Decrypt(ct.data(), back.data(), kBlocks, AES::CBC);
    EXPECT_EQ(back, pt);
}

TEST_P(AESLengths, ZeroBlocksWritesNothingWhateverTheMode) {
    Bytes pt = randomBytes(bs, 4);
    for (int mode : {int(AES::ECB), int(AES::CBC), 7}) {
        Bytes out(bs, 0xA5);
        enc.Encrypt(pt.data(), out.data(), 0, static_cast<AES::BlockMode>(mode));
        dec.Decrypt(pt.data(), out.data(), 0, static_cast<AES::BlockMode>(mode));
        EXPECT_EQ(out, Bytes(bs, 0xA5)) << "mode " << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(AllNine, AESLengths, ::testing::ValuesIn(kAllLengths),
                         [](const ::testing::TestParamInfo<Lengths>& info) {
                             return "Key" + std::to_string(info.param.keyBits) + "Block" +
                                    std::to_string(info.param.blockBits);
                         });

// Every operation must leave the caller's buffers as they were.
void expectInert(AES& aes) {
    const Bytes key = randomBytes(32, 5), in = randomBytes(64, 6);
    const Bytes guard(64, 0x5A);
    Bytes out = guard;
    aes.StartEncryption(key.data());
    aes.EncryptBlock(in.data(), out.data());
    aes.Encrypt(in.data(), out.data(), 2, AES::ECB);
    aes.Encrypt(in.data(), out.data(), 2, AES::CBC);
    aes.StartDecryption(key.data());
    aes.DecryptBlock(in.data(), out.data());
    aes.Decrypt(in.data(), out.data(), 2, AES::ECB);
    aes.Decrypt(in.data(), out.data(), 2, AES::CBC);
    EXPECT_EQ(out, guard);
}

TEST(AESUnconfigured, NeverConfiguredObjectDoesNothing) {
    AES aes;
    expectInert(aes);
}

TEST(AESUnconfigured, UnsupportedLengthsDoNothing) {
    const Lengths bad[] = {{100, 128}, {128, 100}, {0, 0}, {64, 128}, {128, 512}, {-128, 128}};
    for (const Lengths& l : bad) {
        SCOPED_TRACE(std::to_string(l.keyBits) + "/" + std::to_string(l.blockBits));
        AES aes;
        aes.SetParameters(l.keyBits, l.blockBits);
        expectInert(aes);
    }
}

TEST(AESUnconfigured, UnsupportedLengthsUnconfigureAKeyedObject) {
    const Bytes key = randomBytes(16, 8);
    AES aes;
    aes.SetParameters(128, 128);
    aes.StartEncryption(key.data());
    aes.SetParameters(128, 100);
    expectInert(aes);
}

TEST(AESReconfigured, NewLengthsTakeEffectWithTheNextKey) {
    const Vector& v = kVectors[0];
    Bytes key = fromHex(v.key), pt = fromHex(v.plaintext), ct = fromHex(v.ciphertext);
    Bytes longKey = randomBytes(32, 9), wide = randomBytes(32, 10);
    AES aes;
    aes.SetParameters(256, 256);
    aes.StartEncryption(longKey.data());
    aes.EncryptBlock(wide.data(), wide.data());

    aes.SetParameters(128, 128);
    EXPECT_EQ(aes.Blocklen, 16);
    aes.StartEncryption(key.data());
    Bytes out(16);
    aes.EncryptBlock(pt.data(), out.data());
    EXPECT_EQ(out, ct);
}

// Several first constructions at once must all see complete tables.
TEST(AESConcurrent, FirstConstructionsAgree) {
    const Vector& v = kVectors[3];
    const Bytes key = fromHex(v.key), pt = fromHex(v.plaintext), ct = fromHex(v.ciphertext);
    constexpr int kThreads = 4;
    std::vector<Bytes> results(kThreads, Bytes(16));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            AES aes;
            aes.SetParameters(128, 128);
            aes.StartEncryption(key.data());
            aes.EncryptBlock(pt.data(), results[i].data());
        });
    }
    for (auto& t : threads) t.join();
    for (const Bytes& r : results) EXPECT_EQ(r, ct);
}

}  // namespace
