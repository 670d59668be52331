// SPDX-License-Identifier: MIT
#include "AES.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "aes_dispatch.h"
#include "aes_sbox.h"
#include "support/bytes.h"

namespace {

// Takes two digits per step, so "2b7e" gives 0x2B, 0x7E. The bound is written i + 1 < size, not i
// < size - 1, because the unsigned subtraction would wrap on an empty string; an odd last digit is
// dropped.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// One known answer, in hex. The key length is not stored: the test derives it from the digits, so
// 48 digits give 24 bytes and 192 bits. The name ends up in the test's name, so it must be unique
// and hold just letters, digits and underscores.
struct Vector {
    const char* name;
    const char* key;
    int blockBits;
    const char* plaintext;
    const char* ciphertext;
};

// FIPS-197 appendix C and B, then the published answers for 192- and
// 256-bit blocks. Between them they cover all nine key/block combinations,
// so each one also pins the round count chosen for that combination.
const Vector kVectors[] = {
    {"Key128Block128Counting", "000102030405060708090a0b0c0d0e0f", 128, "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"Key192Block128Counting", "000102030405060708090a0b0c0d0e0f1011121314151617", 128, "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"Key256Block128Counting", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 128,
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"Key128Block128", "2b7e151628aed2a6abf7158809cf4f3c", 128, "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"Key128Block192", "2b7e151628aed2a6abf7158809cf4f3c", 192, "3243f6a8885a308d313198a2e03707344a4093822299f31d",
     "b24d275489e82bb8f7375e0d5fcdb1f481757c538b65148a"},
    {"Key192Block192", "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da5", 192,
     "3243f6a8885a308d313198a2e03707344a4093822299f31d", "725ae43b5f3161de806a7c93e0bca93c967ec1ae1b71e1cf"},
    {"Key256Block192", "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe", 192,
     "3243f6a8885a308d313198a2e03707344a4093822299f31d", "0ebacf199e3315c2e34b24fcc7c46ef4388aa475d66c194c"},
    {"Key128Block256", "2b7e151628aed2a6abf7158809cf4f3c", 256,
     "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8",
     "7d15479076b69a46ffb3b3beae97ad8313f622f67fedb487de9f06b9ed9c8f19"},
    {"Key192Block256", "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da5", 256,
     "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8",
     "5d7101727bb25781bf6715b0e6955282b9610e23a43c2eb062699f0ebf5887b2"},
    {"Key256Block256", "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe", 256,
     "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8",
     "a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a"},
};

using aes_kernels::Kernels;
using aes_kernels::Selection;

// Every implementation this CPU runs, the table code first.
std::vector<const Kernels*> implementations() {
    // available() fills the array from the front and returns how many entries it set; the vector
    // copies that many pointers. The pointers themselves matter, since the dispatch test compares
    // addresses.
    const Kernels* all[aes_kernels::kMaxImplementations];
    return std::vector<const Kernels*>(all, all + aes_kernels::available(all));
}

// What the dispatch may choose, each set against the tables.
std::vector<const Kernels*> implementationsBesideTheTables() {
    std::vector<const Kernels*> all = implementations();
    // Relies on the table code being first in the list. The list must hold at least that one
    // entry, as erasing begin() of an empty vector is undefined.
    all.erase(all.begin());
    return all;
}

class AESKnownAnswer : public ::testing::TestWithParam<std::tuple<const Kernels*, Vector>> {};

TEST_P(AESKnownAnswer, EncryptsAndDecryptsOneObject) {
    // Named, so that it lives to the end of the test: key setup and block calls below all run
    // while this implementation is selected.
    Selection on(*std::get<0>(GetParam()));
    const Vector& v = std::get<1>(GetParam());
    Bytes key = fromHex(v.key), pt = fromHex(v.plaintext), ct = fromHex(v.ciphertext);
    AES aes;
    // The bit count comes from the decoded key: 24 bytes * 8 = 192. Lengths are set before the
    // key, because the schedule depends on both of them.
    aes.SetParameters(static_cast<int>(key.size() * 8), v.blockBits);
    // Blocklen is in bytes, so 192 bits must read 24. A mismatch ends the test here, before blocks
    // are written into buffers sized from the vector.
    ASSERT_EQ(aes.Blocklen, v.blockBits / 8);

    aes.StartEncryption(key.data());
    Bytes out(pt.size());
    aes.EncryptBlock(pt.data(), out.data());
    EXPECT_EQ(out, ct);
    // Input and output are the same buffer here, so an implementation that stored output before it
    // had read the whole block would fail. The buffer then holds the ciphertext, which the
    // in-place decryption further down takes as its input.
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

// Runs every vector on every implementation this CPU offers, so the number of tests differs
// between machines.
INSTANTIATE_TEST_SUITE_P(Published, AESKnownAnswer,
                         ::testing::Combine(::testing::ValuesIn(implementations()), ::testing::ValuesIn(kVectors)),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so an implementation's name must keep to them too. The
                             // vector's name follows the underscore, as in "..._Key128Block192".
                             return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
                         });

// The S-box from its definition: the inverse in GF(2^8) (by search, with 0
// mapping to 0), then the affine map b_i ^ b_(i+4) ^ b_(i+5) ^ b_(i+6) ^
// b_(i+7) ^ 0x63.
BYTE sboxByDefinition(BYTE x) {
    // Multiplies by shift and xor: p collects a for each set bit of b, while a doubles and is
    // reduced with 0x1B when its top bit falls out. For 2 times 0x8D, bits 0, 2, 3 and 7 give 0x02
    // ^ 0x08 ^ 0x10 ^ 0x1B = 1, so the two are inverses.
    auto times = [](BYTE a, BYTE b) {
        BYTE p = 0;
        for (; b != 0; b >>= 1, a = static_cast<BYTE>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)))
            if (b & 1) p ^= a;
        return p;
    };
    // Stays 0 for x = 0, where the search is skipped; without that test the loop would not end, as
    // no product with 0 is 1. Each other byte has an inverse, so the search stops by 255.
    int inv = 0;
    while (x != 0 && times(static_cast<BYTE>(inv), x) != 1) ++inv;
    // Starting from the constant applies the final xor with 0x63 up front. For x = 1 the inverse
    // is 1, which sets result bits 0 to 4, and 0x63 ^ 0x1F = 0x7C.
    int s = 0x63;
    for (int i = 0; i < 8; ++i) {
        int bit = 0;
        // Whole shifted values are xored together, so bit carries stray higher bits; the mask with
        // 1 on the next line keeps the one that counts.
        for (int k : {0, 4, 5, 6, 7}) bit ^= inv >> ((i + k) % 8);
        s ^= (bit & 1) << i;
    }
    return static_cast<BYTE>(s);
}

// Every byte value at every bit position of the planes, both directions:
// a wrong gate shows for some value, a wrong plane wiring for some position.
TEST(AESSBoxCircuit, MatchesTheDefinitionForEveryByte) {
    BYTE sbox[256], inverse[256];
    for (int x = 0; x < 256; ++x) {
        sbox[x] = sboxByDefinition(static_cast<BYTE>(x));
        // Inverts the table while it is being built. The S-box is a permutation, so after 256
        // steps each entry of inverse has been set once.
        inverse[sbox[x]] = static_cast<BYTE>(x);
    }
    for (int x = 0; x < 256; ++x) {
        SCOPED_TRACE("byte " + std::to_string(x));
        // The lowest and highest positions of a 64-bit plane and one in between; a circuit that
        // shifted or truncated planes would go wrong at one of the ends.
        for (int position : {0, 17, 63}) {
            std::uint64_t forward[8], backward[8];
            // Plane i receives bit i of x at the chosen position, with zeros at the other 63. For
            // x = 5, planes 0 and 2 hold 1 << position and the rest are 0.
            for (int i = 0; i < 8; ++i) forward[i] = backward[i] = std::uint64_t((x >> i) & 1) << position;
            aes_sbox::subBytes(forward);
            aes_sbox::invSubBytes(backward);
            int s = 0, v = 0;
            for (int i = 0; i < 8; ++i) {
                // Reverses the spreading: bit i of the result is read back from plane i at the
                // same position. The other positions are not checked.
                s |= int((forward[i] >> position) & 1) << i;
                v |= int((backward[i] >> position) & 1) << i;
            }
            EXPECT_EQ(s, sbox[x]);
            EXPECT_EQ(v, inverse[x]);
        }
        // Puts four different functions of x in the four bytes, so swapped or repeated bytes show
        // up. For x = 1 the word is 0x07FE5B01. Each byte runs through all 256 values as x does;
        // for x * 7 this holds because 7 is odd.
        const UINT32 word = UINT32(x) | UINT32(x ^ 0x5A) << 8 | UINT32(255 - x) << 16 | UINT32(x * 7 & 0xFF) << 24;
        UINT32 expected = 0;
        for (int r = 0; r < 4; ++r) expected |= UINT32(sbox[(word >> (8 * r)) & 0xFF]) << (8 * r);
        EXPECT_EQ(aes_sbox::subWord(word), expected);
    }
}

// Both lengths are in bits; the tests divide by 8 for buffer sizes and by 32 for word counts.
struct Lengths {
    int keyBits;
    int blockBits;
};

const Lengths kAllLengths[] = {{128, 128}, {192, 128}, {256, 128}, {128, 192}, {192, 192},
                               {256, 192}, {128, 256}, {192, 256}, {256, 256}};

std::string lengthsName(const Lengths& l) {
    return "Key" + std::to_string(l.keyBits) + "Block" + std::to_string(l.blockBits);
}

class AESLengths : public ::testing::TestWithParam<Lengths> {
protected:
    // Keys two objects with the same bytes, one per direction, so the tests can encrypt and
    // decrypt without re-keying between calls. The fixed seed gives the same key on each run.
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
        // A cipher that merely copied its input would pass the round trip below; this check
        // catches it.
        EXPECT_NE(ct, pt);
        dec.DecryptBlock(ct.data(), back.data());
        EXPECT_EQ(back, pt) << "seed " << seed;
    }
}

TEST_P(AESLengths, EcbRunIsBlockByBlock) {
    constexpr UINT32 kBlocks = 5;
    Bytes pt = randomBytes(kBlocks * bs, 1), run(pt.size()), single(pt.size());
    enc.Encrypt(pt.data(), run.data(), kBlocks, AES::ECB);
    // Builds the reference one block at a time at offsets k * bs, so a multi-block run that mixed
    // up, skipped or reordered blocks would differ from it.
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
    // Confirms the premise of the test: equal plaintext blocks give equal ECB blocks, so the
    // difference seen under CBC comes from chaining.
    EXPECT_TRUE(std::equal(ecb.begin(), ecb.begin() + bs, ecb.begin() + bs));
    EXPECT_TRUE(std::equal(cbc.begin(), cbc.begin() + bs, ecb.begin()));  // zero IV

    Bytes chained(bs), expected(bs);
    // Repeats the second CBC step by hand: the second plaintext block, equal to the first, is
    // xored with the first ciphertext block and then encrypted as a single block.
    for (std::size_t i = 0; i < bs; ++i) chained[i] = block[i] ^ cbc[i];
    enc.EncryptBlock(chained.data(), expected.data());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), cbc.begin() + bs));
}

TEST_P(AESLengths, CbcRunRoundTripsAndStartsAfresh) {
    constexpr UINT32 kBlocks = 6;
    Bytes pt = randomBytes(kBlocks * bs, 3), ct(pt.size()), again(pt.size()), back(pt.size());
    enc.Encrypt(pt.data(), ct.data(), kBlocks, AES::CBC);
    // A second run on the same object must give the same bytes. If the last ciphertext block were
    // kept as the next run's starting vector, the first block would already differ.
    enc.Encrypt(pt.data(), again.data(), kBlocks, AES::CBC);
    EXPECT_EQ(again, ct);

    // In-place operation is tested for CBC encryption alone; decryption uses a separate buffer,
    // following the rule stated at inPlaceAllowed.
    Bytes inPlace = pt;
    enc.Encrypt(inPlace.data(), inPlace.data(), kBlocks, AES::CBC);
    EXPECT_EQ(inPlace, ct);

    dec.Decrypt(ct.data(), back.data(), kBlocks, AES::CBC);
    EXPECT_EQ(back, pt);
}

TEST_P(AESLengths, ZeroBlocksWritesNothingWhateverTheMode) {
    Bytes pt = randomBytes(bs, 4);
    for (int mode : {int(AES::ECB), int(AES::CBC), 7}) {
        // Both directions get the same filled buffer, so a write by either one shows. The mode
        // value 7 checks that a count of zero has no effect even with a mode other than ECB and
        // CBC.
        Bytes out(bs, 0xA5);
        enc.Encrypt(pt.data(), out.data(), 0, static_cast<AES::BlockMode>(mode));
        dec.Decrypt(pt.data(), out.data(), 0, static_cast<AES::BlockMode>(mode));
        EXPECT_EQ(out, Bytes(bs, 0xA5)) << "mode " << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(AllNine, AESLengths, ::testing::ValuesIn(kAllLengths),
                         [](const ::testing::TestParamInfo<Lengths>& info) { return lengthsName(info.param); });

enum class Op { EncryptEcb, DecryptEcb, EncryptCbc, DecryptCbc };
const Op kOps[] = {Op::EncryptEcb, Op::DecryptEcb, Op::EncryptCbc, Op::DecryptCbc};
const char* opName(Op op) {
    // Indexed by the enumerator's value, so the order here must match the order in Op; a new
    // operation needs an entry at the same place.
    const char* names[] = {"ECB encryption", "ECB decryption", "CBC encryption", "CBC decryption"};
    return names[static_cast<int>(op)];
}
bool decrypts(Op op) { return op == Op::DecryptEcb || op == Op::DecryptCbc; }
// CBC decryption alone must not run in place.
bool inPlaceAllowed(Op op) { return op != Op::DecryptCbc; }

// Each implementation against the table code, on seeded random keys and
// data, for one key and block length.
class AESAgreement : public ::testing::TestWithParam<std::tuple<const Kernels*, Lengths>> {
protected:
    const Kernels& candidate() const { return *std::get<0>(GetParam()); }
    const Kernels& table() const { return *aes_kernels::tableKernels(); }
    int keyBits() const { return std::get<1>(GetParam()).keyBits; }
    int blockBits() const { return std::get<1>(GetParam()).blockBits; }
    std::size_t bs() const { return static_cast<std::size_t>(blockBits()) / 8; }

    // A keyed object; the schedule is set by `kernels`.
    AES keyed(const Kernels& kernels, const Bytes& key, bool decrypt) const {
        // The selection covers the keying alone and ends on return. The object carries its
        // schedule out by value, and apply() selects again for the run, which lets a test key with
        // one implementation and run with another.
        Selection on(kernels);
        AES aes;
        aes.SetParameters(keyBits(), blockBits());
        if (decrypt) {
            aes.StartDecryption(key.data());
        } else {
            aes.StartEncryption(key.data());
        }
        return aes;
    }

    // `blocks` blocks from in to out by `aes`, running on `kernels`.
    static void apply(const Kernels& kernels, AES& aes, Op op, const BYTE* in, BYTE* out, UINT32 blocks) {
        // Selected anew for each call, so two objects can take turns on different implementations
        // within one test.
        Selection on(kernels);
        switch (op) {
            case Op::EncryptEcb:
                aes.Encrypt(in, out, blocks, AES::ECB);
                break;
            case Op::DecryptEcb:
                aes.Decrypt(in, out, blocks, AES::ECB);
                break;
            case Op::EncryptCbc:
                aes.Encrypt(in, out, blocks, AES::CBC);
                break;
            case Op::DecryptCbc:
                aes.Decrypt(in, out, blocks, AES::CBC);
                break;
        }
    }
};

// Runs of 1 to 41 blocks reach every tail of the 8-, 4-, 2- and 1-vector
// groups, with two blocks per vector too; the buffers are misaligned by
// every offset up to 3, and the longer runs repeat the widest group.
TEST_P(AESAgreement, RunsMatchTheTableCode) {
    std::vector<UINT32> runs;
    for (UINT32 n = 1; n <= 41; ++n) runs.push_back(n);
    // Longer runs make the widest group repeat many times: with groups of 8 blocks, 100 is twelve
    // groups and a tail of 4, while 64 and 256 leave no tail.
    runs.insert(runs.end(), {64, 100, 256});
    for (UINT32 n : runs) {
        const Bytes key = randomBytes(static_cast<std::size_t>(keyBits()) / 8, n);
        // The two offsets differ for every n, so input and output are not misaligned alike: n = 3
        // reads at offset 3 and writes at offset 0. The largest offset is 3, so four spare bytes
        // are enough.
        const std::size_t len = n * bs(), inAt = n % 4, outAt = (n + 1) % 4;
        const Bytes data = randomBytes(len + 4, 1000 + n);
        for (Op op : kOps) {
            SCOPED_TRACE(std::string(opName(op)) + ", " + std::to_string(n) + " blocks");
            AES ref = keyed(table(), key, decrypts(op)), other = keyed(candidate(), key, decrypts(op));
            // Both buffers start zeroed and are compared whole, spare bytes included, so a write
            // by just one implementation outside its run is caught as well.
            Bytes expected(len + 4), got(len + 4);
            apply(table(), ref, op, data.data() + inAt, expected.data() + outAt, n);
            apply(candidate(), other, op, data.data() + inAt, got.data() + outAt, n);
            ASSERT_EQ(got, expected);
            // In CBC decryption each block is xored with the ciphertext block before it, which an
            // in-place run may already have overwritten.
            if (!inPlaceAllowed(op)) continue;
            Bytes inPlace(len + 4);
            // The input is placed at the output's offset, since in-place use means one pointer for
            // both. The comparison then covers the run's bytes and leaves out the spare ones.
            std::copy(data.begin() + inAt, data.begin() + inAt + len, inPlace.begin() + outAt);
            apply(candidate(), other, op, inPlace.data() + outAt, inPlace.data() + outAt, n);
            EXPECT_TRUE(std::equal(inPlace.begin() + outAt, inPlace.begin() + outAt + len, expected.begin() + outAt));
        }
    }
}

TEST_P(AESAgreement, SingleBlocksMatchTheTableCode) {
    for (unsigned seed = 0; seed < 32; ++seed) {
        const Bytes key = randomBytes(static_cast<std::size_t>(keyBits()) / 8, seed);
        // The extra byte lets the candidate read and write at offset 1, which shows up code that
        // expects aligned blocks.
        const Bytes block = randomBytes(bs() + 1, 500 + seed);
        for (bool decrypt : {false, true}) {
            SCOPED_TRACE(std::string(decrypt ? "decryption" : "encryption") + ", seed " + std::to_string(seed));
            AES ref = keyed(table(), key, decrypt), other = keyed(candidate(), key, decrypt);
            Bytes expected(bs()), got(bs() + 1), inPlace = block;
            // Runs one block in the current direction under the given implementation. The
            // selection lasts for a single call, so the reference and the candidate do not affect
            // each other.
            auto one = [&](const Kernels& kernels, AES& aes, const BYTE* in, BYTE* out) {
                Selection on(kernels);
                if (decrypt) {
                    aes.DecryptBlock(in, out);
                } else {
                    aes.EncryptBlock(in, out);
                }
            };
            one(table(), ref, block.data() + 1, expected.data());
            one(candidate(), other, block.data() + 1, got.data() + 1);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + 1));
            one(candidate(), other, inPlace.data() + 1, inPlace.data() + 1);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), inPlace.begin() + 1));
        }
    }
}

// The selection is process-wide, so a schedule set by one implementation
// must serve every other: both give the same schedule, word for word.
TEST_P(AESAgreement, KeySchedulesServeEitherImplementation) {
    // Nine blocks are a group of eight and one more, so a schedule is used by both the grouped and
    // the single-block path where vectors hold one block.
    constexpr UINT32 kBlocks = 9;
    const Bytes key = randomBytes(static_cast<std::size_t>(keyBits()) / 8, 77);
    const Bytes data = randomBytes(kBlocks * bs(), 78);
    for (Op op : kOps) {
        SCOPED_TRACE(opName(op));
        Bytes expected(data.size()), fromOther(data.size()), fromTable(data.size());
        AES ref = keyed(table(), key, decrypts(op));
        apply(table(), ref, op, data.data(), expected.data(), kBlocks);
        // Keyed by the candidate but run by the table code; the run on ref below is the reverse.
        // Both must match the bytes that the table code gives with its own schedule.
        AES otherKeyed = keyed(candidate(), key, decrypts(op));
        apply(table(), otherKeyed, op, data.data(), fromOther.data(), kBlocks);
        EXPECT_EQ(fromOther, expected);
        // ref can be used again without re-keying because each run starts afresh, with no chaining
        // value left from the one before.
        apply(candidate(), ref, op, data.data(), fromTable.data(), kBlocks);
        EXPECT_EQ(fromTable, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(AllNine, AESAgreement,
                         ::testing::Combine(::testing::ValuesIn(implementationsBesideTheTables()),
                                            ::testing::ValuesIn(kAllLengths)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)->name) + "_" +
                                    lengthsName(std::get<1>(info.param));
                         });

// A cipher handle keeps the round keys in the form of an implementation
// that has one (the bitsliced code's bit planes); runs on them must give
// the bytes of that implementation's runs on the schedule, for runs of one
// to 20 blocks (every tail of a one- and two-batch step).
TEST(AESPreparedKeys, RunsOnPreparedKeysMatchTheRunsOnTheSchedule) {
    // Records that at least one implementation was tested. Without it, the test would pass with
    // nothing checked if all of them were skipped below.
    bool any = false;
    for (const Kernels* k : implementations()) {
        if (k->prepareKeys == nullptr) continue;
        any = true;
        for (const Lengths& l : kAllLengths) {
            // The kernels count in 32-bit words: a 192-bit key gives nk = 6 and a 256-bit block nb
            // = 8. The round count depends on both lengths.
            const int nk = l.keyBits / 32, nb = l.blockBits / 32, nr = aes_kernels::rounds(nb, nk);
            const std::size_t bs = static_cast<std::size_t>(l.blockBits) / 8;
            const Bytes key = randomBytes(static_cast<std::size_t>(l.keyBits) / 8, 90);
            for (bool decrypt : {false, true}) {
                // Room for the longest schedule: with eight-word blocks and 14 rounds there are 15
                // round keys, and 8 * 15 = 120 words.
                UINT32 w[120];
                k->expandKey(w, key.data(), nk, nb, nr);
                // The order matters: the schedule is expanded, turned round for decryption if
                // needed, and only then converted, since prepareKeys works from the words as they
                // stand.
                if (decrypt) k->invertSchedule(w, nb, nr);
                aes_kernels::PreparedKeys prepared;
                k->prepareKeys(prepared, w, nb, nr);
                for (UINT32 n = 1; n <= 20; ++n) {
                    SCOPED_TRACE(std::string(k->name) + " " + lengthsName(l) +
                                 (decrypt ? " decryption, " : " encryption, ") + std::to_string(n) + " blocks");
                    const Bytes data = randomBytes(n * bs, 91 + n);
                    Bytes expected(data.size()), got(data.size());
                    (decrypt ? k->decryptEcb : k->encryptEcb)(w, nb, nr, data.data(), expected.data(), n);
                    // Compared with the ECB functions because a prepared run takes no mode: each
                    // block is handled by itself, and the direction must match the one the keys
                    // were prepared for.
                    k->runPrepared(prepared, decrypt, data.data(), got.data(), n);
                    ASSERT_EQ(got, expected);
                }
            }
        }
    }
    EXPECT_TRUE(any) << "the bitsliced code, on every CPU, keeps prepared keys";
}

// The plain build runs this binary again as older CPUs (tests/cpu_models.cmake)
// and names the implementation the dispatch must choose there.
TEST(AESDispatch, ChoosesTheFastestTheCpuRuns) {
    std::string names;
    for (const Kernels* k : implementations()) names += std::string(" ") + k->name;
    std::cout << "cipher implementations on this CPU:" << names << "; dispatch: " << aes_kernels::active().name
              << std::endl;
    // Compares addresses, not names. It also ties the list's order to the dispatch: the
    // implementation it prefers must be the last one listed.
    EXPECT_EQ(&aes_kernels::active(), implementations().back());
    EXPECT_NE(&aes_kernels::active(), aes_kernels::tableKernels());
    EXPECT_FALSE(aes_kernels::tableKernels()->constantTime);
    for (const Kernels* k : implementationsBesideTheTables()) EXPECT_TRUE(k->constantTime) << k->name;
    // Set when the caller knows which implementation this CPU should get. When it is unset, getenv
    // returns null and the checks above stand alone.
    const char* expected = std::getenv("SERVERLIB_EXPECT_CIPHER");
    if (expected != nullptr) {
        EXPECT_STREQ(aes_kernels::active().name, expected);
    }
}

// Every operation must leave the caller's buffers as they were.
void expectInert(AES& aes) {
    // Sized for the largest supported lengths: 32 bytes are a 256-bit key, and 64 bytes hold two
    // 256-bit blocks, the longest run made below.
    const Bytes key = randomBytes(32, 5), in = randomBytes(64, 6);
    const Bytes guard(64, 0x5A);
    Bytes out = guard;
    // Keying comes before the calls in both directions, so the object must stay inert even after
    // it has been handed a key.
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
    // Covers a bad key length alone, a bad block length alone, both at zero, whole multiples of 64
    // outside the supported set, and a negative value.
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
    // The object now holds a working 128-bit schedule. Refused lengths must still disable it;
    // keeping the old settings would let the calls below write output.
    aes.SetParameters(128, 100);
    expectInert(aes);
}

TEST(AESReconfigured, NewLengthsTakeEffectWithTheNextKey) {
    const Vector& v = kVectors[0];
    Bytes key = fromHex(v.key), pt = fromHex(v.plaintext), ct = fromHex(v.ciphertext);
    Bytes longKey = randomBytes(32, 9), wide = randomBytes(32, 10);
    AES aes;
    // Starts with the longest key and block, so a round count, width or schedule word left over
    // from them would spoil the 128-bit answer checked below.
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
    // Each thread has its own slot, allocated before any thread starts, so the writes need no lock
    // and the vector does not move under them.
    std::vector<Bytes> results(kThreads, Bytes(16));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives them, since they are joined before the test returns.
        threads.emplace_back([&, i] {
            AES aes;
            aes.SetParameters(128, 128);
            aes.StartEncryption(key.data());
            aes.EncryptBlock(pt.data(), results[i].data());
        });
    }
    // All threads must finish before the results are read. The checks then run on the main thread,
    // against a published answer instead of one thread's output against another's.
    for (auto& t : threads) t.join();
    for (const Bytes& r : results) EXPECT_EQ(r, ct);
}

}  // namespace
