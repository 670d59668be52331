// SPDX-License-Identifier: MIT
// secret_taint.cpp - runs the cipher on keys and data that memcheck treats
// as unknown, so that valgrind reports every branch and every memory address
// that depends on a secret byte. run_taint.sh runs this under valgrind and
// fails on any such report.
//
// Each row of kCases pairs one operation with one implementation, chosen by
// its name through the internal selector; every case runs over the nine
// key and block lengths. To cover a new path or operation, add a row (and,
// for a new operation, a function of the Run shape). A row whose
// implementation this CPU lacks is skipped and says so.
//
// Valgrind's CPU runs the SSE AES instructions but not the 256-bit vector
// ones, so the vaes implementation cannot run here. It takes its key setup
// and CBC encryption from aesni itself, and its block runs are the same
// aes_lanes.inc code with two blocks per register; AES_test checks that
// every implementation gives the same bytes for every length and mode.
//
// Only what the caller learns anyway is marked known again: the length that
// crypt_aes_decrypt returns, the one result a bad padding is meant to show,
// and the length and encrypted mark that package_decrypt leaves.
// Outputs are compared with what they should be only after every cipher call
// of a case, so revealing them cannot hide a report.
//
// With --control the program instead branches on a secret byte and indexes
// a table with one, to show that this build and valgrind see the secrets.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "AES.h"
#include "aes_dispatch.h"
#include "crypt.h"
#include "package.h"

namespace {

using Bytes = std::vector<BYTE>;

struct Lengths {
    int keyBits, blockBits;
};

const Lengths kLengths[] = {{128, 128}, {192, 128}, {256, 128}, {128, 192}, {192, 192},
                            {256, 192}, {128, 256}, {192, 256}, {256, 256}};

int failures = 0;

void expect(bool ok, const char* what, const Lengths& l) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s (key %d, block %d)\n", what, l.keyBits, l.blockBits);
    ++failures;
}

// n random bytes that memcheck treats as unknown from here on.
Bytes secret(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (BYTE& b : out) b = static_cast<BYTE>(gen());
    VALGRIND_MAKE_MEM_UNDEFINED(out.data(), out.size());
    return out;
}

// What the caller learns: memcheck treats it as known from here on.
template <class T>
T reveal(T value) {
    VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
    return value;
}

bool sameRevealed(Bytes a, Bytes b) {
    VALGRIND_MAKE_MEM_DEFINED(a.data(), a.size());
    VALGRIND_MAKE_MEM_DEFINED(b.data(), b.size());
    return a == b;
}

using Run = void (*)(const Lengths&);

// Key setup in both directions, and ECB and CBC runs of four blocks each
// way, on the AES object.
void blockRuns(const Lengths& l) {
    const Bytes key = secret(32, 1), plain = secret(4 * 32, 2);
    AES aes;
    aes.SetParameters(l.keyBits, l.blockBits);
    const UINT32 bytes = 4 * static_cast<UINT32>(aes.Blocklen);
    Bytes ecb(bytes), cbc(bytes), ecbBack(bytes), cbcBack(bytes);
    aes.StartEncryption(key.data());
    aes.Encrypt(plain.data(), ecb.data(), 4, AES::ECB);
    aes.Encrypt(plain.data(), cbc.data(), 4, AES::CBC);
    aes.StartDecryption(key.data());
    aes.Decrypt(ecb.data(), ecbBack.data(), 4, AES::ECB);
    aes.Decrypt(cbc.data(), cbcBack.data(), 4, AES::CBC);

    const Bytes expected(plain.begin(), plain.begin() + bytes);
    expect(sameRevealed(ecbBack, expected), "ECB round trip", l);
    expect(sameRevealed(cbcBack, expected), "CBC round trip", l);
}

// Key setup alone, both directions: the round tables' own rounds index
// memory by secret bytes, but their key expansion must not.
void keySetups(const Lengths& l) {
    const Bytes key = secret(32, 8);
    AES aes;
    aes.SetParameters(l.keyBits, l.blockBits);
    aes.StartEncryption(key.data());
    aes.StartDecryption(key.data());
}

// Handles: pad, encrypt, decrypt and unpad, for lengths that give every
// kind of last block (one pad byte, a few, a whole block of them).
void handleRoundTrips(const Lengths& l) {
    const Bytes key = secret(32, 3), plain = secret(4096, 4);
    PTR64 enc = crypt_aes_create(l.keyBits, l.blockBits), dec = crypt_aes_create(l.keyBits, l.blockBits);
    crypt_aes_setEncryptKey(enc, key.data());
    crypt_aes_setDecryptKey(dec, key.data());
    const UINT32 b = static_cast<UINT32>(l.blockBits / 8);
    const UINT32 lengths[] = {1, b - 1, b, 3 * b + 5, 4096 / b * b - 1};
    std::vector<Bytes> backs;
    std::vector<INT32> got;
    for (UINT32 n : lengths) {
        Bytes ct(4096), back(4096);
        INT32 c = crypt_aes_encrypt(enc, plain.data(), ct.data(), n);
        got.push_back(reveal(crypt_aes_decrypt(dec, ct.data(), back.data(), static_cast<UINT32>(c))));
        backs.push_back(back);
    }
    crypt_aes_destroy(enc);
    crypt_aes_destroy(dec);

    for (std::size_t i = 0; i < got.size(); ++i) {
        const UINT32 n = lengths[i];
        expect(got[i] == static_cast<INT32>(n), "decrypted length", l);
        expect(sameRevealed(Bytes(backs[i].begin(), backs[i].begin() + n), Bytes(plain.begin(), plain.begin() + n)),
               "decrypted bytes", l);
    }
}

// crypt_aes_decrypt given ciphertexts whose last deciphered byte is no pad
// length (0, one above the block, 255), or a whole block of padding and
// nothing else: each is refused, at the cost of a valid one.
void refusedPaddings(const Lengths& l) {
    const Bytes key = secret(32, 5);
    AES raw;
    raw.SetParameters(l.keyBits, l.blockBits);
    raw.StartEncryption(key.data());
    PTR64 dec = crypt_aes_create(l.keyBits, l.blockBits);
    crypt_aes_setDecryptKey(dec, key.data());
    const UINT32 b = static_cast<UINT32>(l.blockBits / 8);
    std::vector<INT32> got;
    for (int last : {0, static_cast<int>(b) + 1, 255, -1}) {
        // -1: a single block of b pad bytes, the padding of an empty plaintext.
        Bytes blocks = secret(last < 0 ? b : 3 * b, 6);
        blocks.back() = static_cast<BYTE>(last < 0 ? b : static_cast<UINT32>(last));
        raw.Encrypt(blocks.data(), blocks.data(), static_cast<UINT32>(blocks.size() / b), AES::ECB);
        Bytes out(blocks.size());
        got.push_back(reveal(crypt_aes_decrypt(dec, blocks.data(), out.data(), static_cast<UINT32>(blocks.size()))));
    }
    crypt_aes_destroy(dec);

    for (INT32 g : got) expect(g == 0, "a bad padding refused", l);
}

// What package_decrypt shows the caller: `size`, and the encrypted mark
// that an emptied package loses. Returns the length.
UINT32 revealDecrypted(PTR64 p) {
    Package* pk = reinterpret_cast<Package*>(p);
    VALGRIND_MAKE_MEM_DEFINED(pk->data + 1, 2);
    VALGRIND_MAKE_MEM_DEFINED(&pk->is_encrypted, sizeof pk->is_encrypted);
    return package_getLength(p);
}

// package_decrypt on payloads that unpad to 1 byte, a whole block and a few
// blocks, and on ones whose padding is refused (last byte 0 or 255): the
// payload and the package are settled without a branch on the outcome.
void packageDecrypts(const Lengths& l) {
    const Bytes key = secret(32, 9), plain = secret(4096, 10);
    PTR64 enc = crypt_aes_create(l.keyBits, l.blockBits), dec = crypt_aes_create(l.keyBits, l.blockBits);
    crypt_aes_setEncryptKey(enc, key.data());
    crypt_aes_setDecryptKey(dec, key.data());
    AES raw;
    raw.SetParameters(l.keyBits, l.blockBits);
    raw.StartEncryption(key.data());
    const UINT32 b = static_cast<UINT32>(l.blockBits / 8);
    PTR64 pp = pproc_create();
    PTR64 pack = pproc_allocPackage(pp, 4096 + PACKAGE_HEADER_SIZE);
    std::vector<UINT32> got;
    std::vector<Bytes> backs;
    for (UINT32 n : {1u, b, 3 * b + 5}) {
        Bytes ct(4096);
        const INT32 c = crypt_aes_encrypt(enc, plain.data(), ct.data(), n);
        package_setData(pack, ct.data(), static_cast<UINT32>(c));
        package_decrypt(pack, dec);
        got.push_back(revealDecrypted(pack));
        Bytes back(4096);
        UINT32 length = 0;
        package_getData(pack, back.data(), &length);
        backs.push_back(Bytes(back.begin(), back.begin() + n));
    }
    for (int last : {0, 255}) {
        Bytes blocks = secret(2 * b, 11);
        blocks.back() = static_cast<BYTE>(last);
        raw.Encrypt(blocks.data(), blocks.data(), 2, AES::ECB);
        package_setData(pack, blocks.data(), 2 * b);
        package_decrypt(pack, dec);
        got.push_back(revealDecrypted(pack));
    }
    pproc_freePackage(pp, pack);
    pproc_delete(pp);
    crypt_aes_destroy(enc);
    crypt_aes_destroy(dec);

    const UINT32 expected[] = {1, b, 3 * b + 5, 0, 0};
    for (std::size_t i = 0; i < got.size(); ++i) expect(got[i] == expected[i], "package_decrypt length", l);
    for (std::size_t i = 0; i < backs.size(); ++i)
        expect(sameRevealed(backs[i], Bytes(plain.begin(), plain.begin() + expected[i])), "package_decrypt bytes", l);
}

struct Case {
    const char* what;
    const char* implementation;  // an aes_kernels name
    Run run;
};

const Case kCases[] = {
    {"key setup, ECB and CBC runs", "aesni", blockRuns},
    {"crypt_aes_ round trips, valid padding", "aesni", handleRoundTrips},
    {"crypt_aes_decrypt, invalid padding", "aesni", refusedPaddings},
    {"package_decrypt, valid and invalid padding", "aesni", packageDecrypts},
    {"key setup, ECB and CBC runs", "vperm", blockRuns},
    {"crypt_aes_ round trips, valid padding", "vperm", handleRoundTrips},
    {"crypt_aes_decrypt, invalid padding", "vperm", refusedPaddings},
    {"package_decrypt, valid and invalid padding", "vperm", packageDecrypts},
    {"key setup, ECB and CBC runs", "bitsliced", blockRuns},
    {"crypt_aes_ round trips, valid padding", "bitsliced", handleRoundTrips},
    {"crypt_aes_decrypt, invalid padding", "bitsliced", refusedPaddings},
    {"package_decrypt, valid and invalid padding", "bitsliced", packageDecrypts},
    {"key setup", "table", keySetups},
};

const aes_kernels::Kernels* byName(const char* name) {
    const aes_kernels::Kernels* all[aes_kernels::kMaxImplementations];
    const std::size_t n = aes_kernels::available(all);
    for (std::size_t i = 0; i < n; ++i)
        if (std::strcmp(all[i]->name, name) == 0) return all[i];
    return nullptr;
}

// A branch on a secret byte and a load at an address made from one.
int control() {
    const Bytes key = secret(32, 7);
    static const BYTE table[256] = {1};
    volatile int sink = table[key[1]];
    if (key[0] & 1) sink = 2;
    return sink & 0;
}

}  // namespace

// Prints one line per case ("ran" or "skipped"); exits 1 when an output was
// wrong, 77 when no case could run.
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--control") return control();
    int ran = 0;
    for (const Case& c : kCases) {
        const aes_kernels::Kernels* k = byName(c.implementation);
        if (k == nullptr) {
            std::fprintf(stderr, "skipped: %s on %s (not on this CPU)\n", c.what, c.implementation);
            continue;
        }
        std::fprintf(stderr, "case: %s on %s\n", c.what, c.implementation);
        aes_kernels::Selection on(*k);
        for (const Lengths& l : kLengths) c.run(l);
        std::fprintf(stderr, "ran: %s on %s\n", c.what, c.implementation);
        ++ran;
    }
    if (failures != 0) return 1;
    return ran == 0 ? 77 : 0;
}
