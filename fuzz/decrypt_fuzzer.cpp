// SPDX-License-Identifier: MIT
// Arbitrary ciphertexts and lengths, as a remote peer can send them, through
// the cipher handles and package decryption, under every key and block
// length (an unsupported one included). Every output buffer sits between
// guard bytes; a decryption that is refused must leave its output alone,
// one that is accepted must write just the bytes it reports. And whatever
// encryption produces must decrypt back to its input. Every cipher
// implementation the CPU runs must give the table code's bytes exactly.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aes_dispatch.h"
#include "crypt.h"
#include "package.h"
#include "packagepool.h"

namespace {

constexpr INT32 kBits[] = {128, 192, 256, 64};           // the last is unsupported
constexpr size_t kLargestResult = CRYPT_AES_MAX_PADDED;  // the scratch area of one call
constexpr size_t kGuard = 32;
constexpr BYTE kGuardByte = 0xa5;
constexpr BYTE kUntouched = 0x3c;
// Lengths beyond this are refused unread, so the input buffer stops here.
constexpr size_t kInputLimit = 1 << 16;

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "%s\n", what);
        abort();
    }
}

// `room` bytes for the callee between two guard areas.
struct Guarded {
    std::vector<BYTE> bytes;
    explicit Guarded(size_t room) : bytes(room + 2 * kGuard, kGuardByte) {
        std::fill(out(), out() + room, kUntouched);
    }
    BYTE* out() { return bytes.data() + kGuard; }
    size_t room() const { return bytes.size() - 2 * kGuard; }
    bool guardsIntact() const {
        auto isGuard = [](BYTE b) { return b == kGuardByte; };
        return std::all_of(bytes.begin(), bytes.begin() + kGuard, isGuard) &&
               std::all_of(bytes.end() - kGuard, bytes.end(), isGuard);
    }
    bool untouchedFrom(size_t from) const {
        return std::all_of(bytes.begin() + kGuard + from, bytes.end() - kGuard,
                           [](BYTE b) { return b == kUntouched; });
    }
};

struct Reader {
    const uint8_t* at;
    const uint8_t* end;
    uint8_t byte() { return at != end ? *at++ : 0; }
    UINT32 u32() {
        UINT32 v = 0;
        for (int i = 0; i < 4; ++i) v |= UINT32{byte()} << (8 * i);
        return v;
    }
    size_t left() const { return static_cast<size_t>(end - at); }
};

// Lengths a hostile peer would try: the real one, whole blocks, the edges
// of the scratch area, and anything at all.
UINT32 chooseLength(Reader& in) {
    switch (in.byte() % 4) {
        case 0:
            return static_cast<UINT32>(in.left());
        case 1:
            return 16u * in.byte();
        case 2:
            return static_cast<UINT32>(kLargestResult - 32 + in.byte() % 64);
        default:
            return in.u32();
    }
}

struct Ciphers {
    PTR64 enc;
    PTR64 dec;
    Ciphers(INT32 keyBits, INT32 blockBits, const BYTE* key)
        : enc(crypt_aes_create(keyBits, blockBits)), dec(crypt_aes_create(keyBits, blockBits)) {
        crypt_aes_setEncryptKey(enc, key);
        crypt_aes_setDecryptKey(dec, key);
    }
    ~Ciphers() {
        crypt_aes_destroy(enc);
        crypt_aes_destroy(dec);
    }
};

// Decrypts `length` bytes of `ct` into a guarded buffer and in place; both
// must agree. Returns the plaintext.
std::vector<BYTE> decryptChecked(PTR64 dec, const std::vector<BYTE>& ct, UINT32 length) {
    size_t room = length == 0 ? 0 : std::min<size_t>(length - 1, kLargestResult);
    Guarded out(room);
    INT32 n = crypt_aes_decrypt(dec, ct.data(), out.out(), length);
    check(out.guardsIntact(), "decryption wrote outside its output");
    check(n >= 0 && static_cast<size_t>(n) <= room, "decryption reported more than it could produce");
    check(out.untouchedFrom(static_cast<size_t>(n)), "decryption wrote past what it reported");

    if (length <= ct.size()) {
        std::vector<BYTE> inPlace = ct;
        INT32 m = crypt_aes_decrypt(dec, inPlace.data(), inPlace.data(), length);
        check(m == n && std::equal(inPlace.begin(), inPlace.begin() + n, out.out()),
              "in-place decryption differs");
    }
    return std::vector<BYTE>(out.out(), out.out() + n);
}

// How the ciphertext arrives as a received frame: in a package of some size
// class, with a `size` field that may or may not match it.
struct Received {
    UINT32 request;
    BYTE type;
    bool sizeFromInput;
    UINT32 size;
    explicit Received(Reader& in)
        : request(UINT32{1} << (in.byte() % 16)),
          type(in.byte()),
          sizeFromInput(in.byte() % 2),
          size(in.u32()) {}
};

void decryptPackage(PPool* pool, PTR64 dec, const Received& r, const std::vector<BYTE>& ct) {
    Package* pk = ppool_allocate(pool, r.request);
    UINT32 size = r.sizeFromInput ? r.size : static_cast<UINT32>(ct.size());
    std::vector<BYTE> frame(pk->allocated);
    frame[0] = r.type;
    frame[1] = static_cast<BYTE>(size);
    frame[2] = static_cast<BYTE>(size >> 8);
    std::copy_n(ct.begin(), std::min(ct.size(), frame.size() - 3), frame.begin() + 3);
    package_setFrame(reinterpret_cast<PTR64>(pk), frame.data(), pk->allocated);
    package_decrypt(reinterpret_cast<PTR64>(pk), dec);

    UINT32 announced = size & 0xffff;
    UINT32 now = package_getLength(reinterpret_cast<PTR64>(pk));
    check(pk->data[0] == r.type, "decryption changed the type");
    // Nothing decrypted (a size the package cannot hold, a rejected or an
    // empty ciphertext): an empty package, nothing of the frame left in it.
    const bool emptied = std::all_of(pk->data + 1, pk->data + pk->allocated, [](BYTE b) { return b == 0; });
    if (announced + 3 > pk->allocated) {
        check(emptied, "a package that cannot hold its payload was not emptied");
    } else {
        std::vector<BYTE> payload(frame.begin() + 3, frame.begin() + 3 + announced);
        std::vector<BYTE> plain = decryptChecked(dec, payload, announced);
        check(now == plain.size(), "package and handle disagree on the plaintext length");
        check(now != 0 || emptied, "a package that decrypted nothing was not emptied");
        check(std::equal(plain.begin(), plain.end(), pk->data + 3),
              "package and handle disagree on the plaintext");
        check(now == 0 || std::equal(frame.begin() + 3 + now, frame.end(), pk->data + 3 + now),
              "package decryption wrote past its plaintext");
    }
    ppool_free(pool, pk);
}

// Whatever encryption accepts decrypts back, with the package as with the
// bare handle.
void roundTrip(PPool* pool, const Ciphers& c, INT32 blockBits, const std::vector<BYTE>& plain) {
    size_t block = static_cast<size_t>(blockBits) / 8;
    Guarded out((plain.size() / block + 1) * block);
    INT32 n = crypt_aes_encrypt(c.enc, plain.data(), out.out(), static_cast<UINT32>(plain.size()));
    check(out.guardsIntact(), "encryption wrote outside its output");
    check(n >= 0 && static_cast<size_t>(n) <= out.room(), "encryption reported more than its room");
    if (n == 0) return;
    check(static_cast<size_t>(n) > plain.size(), "ciphertext shorter than its padded plaintext");
    std::vector<BYTE> ct(out.out(), out.out() + n);
    check(decryptChecked(c.dec, ct, static_cast<UINT32>(n)) == plain, "round trip lost the plaintext");

    Package* pk = ppool_allocate(pool, static_cast<UINT32>(plain.size() + 3));
    PTR64 p = reinterpret_cast<PTR64>(pk);
    package_setData(p, plain.data(), static_cast<UINT32>(plain.size()));
    package_encrypt(p, c.enc);
    std::vector<BYTE> frame(package_encryptedRoom(pk->allocated));
    UINT32 length = 0;
    package_getFrame(p, frame.data(), &length);
    // A package asked for the frame length has room for the ciphertext of
    // every block length.
    check(length == static_cast<UINT32>(n) + 3, "package encryption refused");
    check(std::equal(ct.begin(), ct.end(), frame.begin() + 3),
          "package ciphertext differs from the handle's");
    ppool_free(pool, pk);

    // Received, the frame gets a package of its own length, as a processor gives it.
    Package* in = ppool_allocate(pool, length);
    PTR64 q = reinterpret_cast<PTR64>(in);
    package_setFrame(q, frame.data(), length);
    package_decrypt(q, c.dec);
    std::vector<BYTE> back(in->allocated);
    package_getData(q, back.data(), &length);
    back.resize(length);
    check(back == plain, "package round trip lost the plaintext");
    ppool_free(pool, in);
}

// The handles keyed and run on each implementation in turn, the table code
// first: every output buffer, guard bytes and untouched ones included, must
// be the same.
void compareImplementations(INT32 keyBits, INT32 blockBits, const BYTE* key, const std::vector<BYTE>& ct,
                            UINT32 length, const std::vector<BYTE>& plain) {
    const aes_kernels::Kernels* all[aes_kernels::kMaxImplementations];
    const size_t n = aes_kernels::available(all);
    std::vector<BYTE> decrypted, encrypted;
    INT32 decryptedLength = 0, encryptedLength = 0;
    for (size_t i = 0; i < n; ++i) {
        aes_kernels::Selection on(*all[i]);
        Ciphers c(keyBits, blockBits, key);
        Guarded dec(kLargestResult), enc(kLargestResult);
        INT32 d = crypt_aes_decrypt(c.dec, ct.data(), dec.out(), length);
        INT32 e = crypt_aes_encrypt(c.enc, plain.data(), enc.out(), static_cast<UINT32>(plain.size()));
        if (i == 0) {
            decrypted = dec.bytes, encrypted = enc.bytes;
            decryptedLength = d, encryptedLength = e;
            continue;
        }
        check(d == decryptedLength && dec.bytes == decrypted, "implementations differ in decryption");
        check(e == encryptedLength && enc.bytes == encrypted, "implementations differ in encryption");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, data + size};
    uint8_t combo = in.byte();
    INT32 keyBits = kBits[combo % 4];
    INT32 blockBits = kBits[combo / 4 % 4];
    BYTE key[32] = {};
    for (BYTE& b : key) b = in.byte();
    Received received(in);
    UINT32 length = chooseLength(in);

    // The ciphertext is the rest of the input, repeated up to `length` bytes.
    std::vector<BYTE> ct(std::min<size_t>(length, kInputLimit));
    std::vector<BYTE> rest(in.at, in.end);
    for (size_t i = 0; i < ct.size() && !rest.empty(); ++i) ct[i] = rest[i % rest.size()];

    std::vector<BYTE> plain(rest.begin(), rest.begin() + std::min<size_t>(rest.size(), kLargestResult - 1));
    compareImplementations(keyBits, blockBits, key, ct, length, plain);

    Ciphers c(keyBits, blockBits, key);
    PPool* pool = ppool_create();
    decryptChecked(c.dec, ct, length);
    decryptPackage(pool, c.dec, received, ct);
    if (blockBits != 64) roundTrip(pool, c, blockBits, plain);
    ppool_delete(pool);
    return 0;
}
