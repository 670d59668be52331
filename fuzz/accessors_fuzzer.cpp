// SPDX-License-Identifier: MIT
// Arbitrary sequences of package_ calls with arbitrary arguments, on one
// package of every size class and on the null handle. A byte model of each
// package says what every call must read and write; the package's buffers
// must match it after every call, and copies out land between guard bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypt.h"
#include "package.h"
#include "packagepool.h"

namespace {

// Runs the input as a small program: each round takes an operation and a target from the bytes,
// then the arguments that operation needs, until the bytes run out. Packages and their models live
// through the whole run, so a size or destination count set by one call shapes what later calls
// must do. Most effects are predicted by the model, but cipher results are checked for their
// bounds and then taken over from the package. The first mismatch aborts the process.
constexpr UINT32 kLargest = PPOOL_MAXSIZE;
// One request per size class, smallest first; the last fits no class.
constexpr UINT32 kRequests[] = {0, 16, 48, 112, 240, 496, 1008, 2032, 4080, 8176, 16368, 32752};
constexpr size_t kPackages = sizeof kRequests / sizeof kRequests[0];
constexpr size_t kGuard = 32;
constexpr BYTE kGuardByte = 0xa5;

// Aborting makes the fuzzer keep the input as a crash, and unlike assert it also works in builds
// with NDEBUG.
void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "%s\n", what);
        abort();
    }
}

struct Reader {
    const uint8_t* at;
    const uint8_t* end;
    bool empty() const { return at == end; }
    // Past the end it yields 0, so an input cut off in the middle of an operation still runs that
    // operation to its end.
    uint8_t byte() { return at != end ? *at++ : 0; }
    UINT32 u32() {
        UINT32 v = 0;
        // Lowest byte first: 01 02 00 00 reads as 513.
        for (int i = 0; i < 4; ++i) v |= UINT32{byte()} << (8 * i);
        return v;
    }
};

// Arguments a hostile caller would try: small values, values at the edges
// of the buffer, values that wrap 32-bit sums, and anything at all.
UINT32 argument(Reader& in, UINT32 allocated) {
    uint8_t small = in.byte();
    switch (in.byte() % 5) {
        case 0:
            return small;
        case 1:
            // From 24 below the buffer size to 23 above it: 1000 to 1047 for 1024 bytes. Below 24
            // bytes the subtraction may wrap to a huge value, which is just one more argument to
            // try.
            return allocated - 24 + small % 48;
        case 2:
            // For 1024 bytes this gives 197 to 204, and entry 200 is the last that fits, since 22
            // + 5 * 200 = 1022.
            return (allocated - 17) / 5 - 4 + small % 8;  // around the last destination entry
        case 3:
            // At least 4294967040, so adding a header size or an offset in 32 bits can wrap to a
            // small number.
            return 0xffffffffu - small;
        default:
            return in.u32();
    }
}

// What the buffers of one package must hold.
struct Model {
    Package* pk;
    std::vector<BYTE> data;
    std::vector<BYTE> encrypted;
    bool isEncrypted;

    // Copies whatever the buffers hold at this moment, so no assumption is made about the content
    // of a new package. The model does not own `pk`, which goes back to the pool at the end of the
    // run.
    explicit Model(Package* p)
        : pk(p),
          data(p->data, p->data + p->allocated),
          encrypted(p->encrypted, p->encrypted + package_encryptedRoom(p->allocated)),
          isEncrypted(p->is_encrypted) {}

    uint64_t allocated() const { return pk->allocated; }
    // Room of the buffer package_getFrame copies from.
    uint64_t frameRoom() const { return isEncrypted ? encrypted.size() : allocated(); }
    const std::vector<BYTE>& frameBuffer() const { return isEncrypted ? encrypted : data; }
    // Reads a little-endian field of at most 4 bytes; the caller makes sure that it lies inside
    // `data`.
    UINT32 load(size_t at, size_t width) const {
        UINT32 v = 0;
        for (size_t i = 0; i < width; ++i) v |= UINT32{data[at + i]} << (8 * i);
        return v;
    }
    // Bytes of `v` above the width are cut off: 0x12345 stored in 2 bytes leaves 0x2345.
    void store(size_t at, size_t width, UINT32 v) {
        for (size_t i = 0; i < width; ++i) data[at + i] = static_cast<BYTE>(v >> (8 * i));
    }
    // The size field can say up to 65535 whatever the package's real room, so it is compared with
    // the room before it is used as a length.
    uint64_t size() const { return load(1, 2); }
    // Audio follows the destination entries: 3 of them put it at 32, and 255 at 1292, which may
    // lie beyond a small package.
    uint64_t audioStart() const { return 17 + 5 * uint64_t{data[16]}; }
    // Entry 0 takes bytes 17 to 21, so it needs 22 bytes. The 64-bit sum keeps a huge index from
    // wrapping into range, and the destination count plays no part.
    bool destFits(UINT32 index) const { return 22 + 5 * uint64_t{index} <= allocated(); }
    // A refused write or decryption: everything but the type zeroed, plain.
    void empty() {
        // Starts at 1 to keep the type. The second buffer keeps its bytes; only the mark is
        // cleared.
        std::fill(data.begin() + 1, data.end(), 0);
        isEncrypted = false;
    }

    // Compares both buffers in full, so a stray write anywhere inside them is noticed, even after
    // a call that should only read.
    void matches() const {
        check(std::equal(data.begin(), data.end(), pk->data), "frame buffer differs from the model");
        check(std::equal(encrypted.begin(), encrypted.end(), pk->encrypted),
              "second buffer differs from the model");
        check(pk->is_encrypted == isEncrypted, "is_encrypted differs from the model");
    }
};

// A copy-out destination of the largest frame between guard bytes.
struct Guarded {
    std::vector<BYTE> bytes = std::vector<BYTE>(kLargest + 2 * kGuard, kGuardByte);
    BYTE* out() { return bytes.data() + kGuard; }
    bool guarded(const BYTE* from, const BYTE* to) const {
        // As long as the whole buffer, so a range of any length within it can be compared in one
        // memcmp.
        static const std::vector<BYTE> pattern(kLargest + 2 * kGuard, kGuardByte);
        return memcmp(from, pattern.data(), static_cast<size_t>(to - from)) == 0;
    }
    // The first n bytes are `expected`, the rest of the buffer is untouched;
    // then the buffer is made ready for the next copy.
    void holds(const BYTE* expected, size_t n) {
        BYTE* got = out();
        // The test for 0 comes first because `expected` may be null when nothing is to be copied.
        check(n == 0 || memcmp(expected, got, n) == 0, "copied bytes differ from the model");
        check(guarded(got + n, bytes.data() + bytes.size()), "copy wrote past what it reported");
        check(guarded(bytes.data(), got), "copy wrote before its buffer");
        // Resetting n bytes is enough, since the checks above have shown the rest to hold the
        // guard byte still.
        memset(got, kGuardByte, n);
    }
};

// Both handles get the same key, so `dec` can undo what `enc` made when an input encrypts and then
// decrypts a package.
struct Ciphers {
    PTR64 enc = crypt_aes_create(128, 128);
    PTR64 dec = crypt_aes_create(128, 128);
    Ciphers() {
        const BYTE key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                              0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
        crypt_aes_setEncryptKey(enc, key);
        crypt_aes_setDecryptKey(dec, key);
    }
};

// Created at the first use and shared by all inputs of the process. The pair is never deleted, but
// stays reachable through the static pointer.
const Ciphers& ciphers() {
    static const Ciphers* c = new Ciphers;
    return *c;
}

// Field setters and getters at fixed frame offsets: offset, width.
struct Field {
    void (*set)(PTR64, UINT32);
    UINT32 (*get)(PTR64);
    size_t offset;
    size_t width;
};
// The model stores these fields without a bounds test, so even the smallest package must have the
// 17 bytes up to the end of the destination count.
const Field kFields[] = {
    {package_setType, package_getType, 0, 1},
    {package_setLength, package_getLength, 1, 2},
    {package_setAudioRunNumber, package_getAudioRunNumber, 3, 4},
    {package_setAudioSource, package_getAudioSource, 7, 4},
    {package_setAudioCodec, package_getAudioCodec, 11, 4},
    {package_setAudioQuality, package_getAudioQuality, 15, 1},
    {package_setAudioDestCount, package_getAudioDestCount, 16, 1},
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// kOpCount must stay last, as the input byte is reduced modulo it. A new operation needs a case in
// both switches, and changing the order changes what saved inputs do.
enum Op : uint8_t {
    kSetField,
    kGetField,
    kSetDest,
    kGetDest,
    kSetFrame,
    kGetFrame,
    kSetData,
    kGetData,
    kSetAudioData,
    kGetAudioData,
    kEncrypt,
    kDecrypt,
    kClearEncrypted,
    kOpCount
};

void onNullHandle(uint8_t op, UINT32 a, UINT32 b, const std::vector<BYTE>& source, Guarded& out) {
    // Not 0, so the checks below can tell that the call really wrote a zero length.
    UINT32 length = 7;
    switch (op) {
        case kSetField:
            for (const Field& f : kFields) f.set(0, a);
            break;
        case kGetField:
            for (const Field& f : kFields) check(f.get(0) == 0, "getter on a null handle");
            break;
        case kSetDest:
            package_setAudioDest(0, a, b);
            package_setAudioDestType(0, a, b);
            break;
        case kGetDest:
            check(package_getAudioDest(0, a) == 0 && package_getAudioDestType(0, a) == 0,
                  "null handle entry");
            break;
        case kSetFrame:
            // `a` may be far larger than `source`, so the call has to return on the null handle
            // before it reads a byte.
            package_setFrame(0, source.data(), a);
            break;
        case kGetFrame:
            package_getFrame(0, out.out(), &length);
            check(length == 0, "null frame length");
            break;
        case kSetData:
            package_setData(0, source.data(), a);
            break;
        case kGetData:
            package_getData(0, out.out(), &length);
            check(length == 0, "null data length");
            break;
        case kSetAudioData:
            package_setAudioData(0, source.data(), a);
            break;
        case kGetAudioData:
            check(package_getAudioData(0, out.out()) == 0, "null audio length");
            break;
        case kEncrypt:
            package_encrypt(0, ciphers().enc);
            break;
        case kDecrypt:
            package_decrypt(0, ciphers().dec);
            break;
        case kClearEncrypted:
            package_clearEncrypted(0);
            break;
    }
    // Holds for each operation: with a null handle nothing may be copied out.
    out.holds(nullptr, 0);
}

void onPackage(Model& m, uint8_t op, Reader& in, const std::vector<BYTE>& source, Guarded& out) {
    PTR64 p = reinterpret_cast<PTR64>(m.pk);
    // Drawn for each operation, including those that ignore it, so the bytes are consumed in the
    // same order before the switch.
    UINT32 a = argument(in, m.pk->allocated);
    UINT32 length = 7;
    switch (op) {
        case kSetField: {
            const Field& f = kFields[in.byte() % kFieldCount];
            f.set(p, a);
            // Setting the length or destination count to any value is how later calls come to meet
            // sizes that the package cannot hold.
            m.store(f.offset, f.width, a);
            break;
        }
        case kGetField: {
            const Field& f = kFields[in.byte() % kFieldCount];
            check(f.get(p) == m.load(f.offset, f.width), "getter differs from the model");
            break;
        }
        case kSetDest: {
            UINT32 value = in.u32();
            package_setAudioDest(p, a, value);
            package_setAudioDestType(p, a, value);
            // An index out of range must change nothing, whereas a refused frame or payload
            // empties the package. Entry 2 has its id at 27 and its type at 31.
            if (m.destFits(a)) {
                m.store(17 + 5 * size_t{a}, 4, value);
                m.store(21 + 5 * size_t{a}, 1, value);
            }
            break;
        }
        case kGetDest: {
            bool fits = m.destFits(a);
            check(package_getAudioDest(p, a) == (fits ? m.load(17 + 5 * size_t{a}, 4) : 0), "entry id");
            check(package_getAudioDestType(p, a) == (fits ? m.load(21 + 5 * size_t{a}, 1) : 0), "entry type");
            break;
        }
        case kSetFrame:
            package_setFrame(p, source.data(), a);
            // `a` counts the header as well, so no 3 is added here. The size field comes from the
            // copied bytes and need not agree with `a`.
            if (a <= m.allocated()) {
                std::copy_n(source.begin(), a, m.data.begin());
                m.isEncrypted = false;
            } else {
                m.empty();
            }
            break;
        case kGetFrame: {
            package_getFrame(p, out.out(), &length);
            // A frame is the payload plus 3 header bytes, and one that exceeds the room of its
            // buffer is reported as 0 bytes, not cut short.
            uint64_t n = m.size() + 3 <= m.frameRoom() ? m.size() + 3 : 0;
            check(length == n, "frame length differs from the model");
            out.holds(m.frameBuffer().data(), n);
            break;
        }
        case kSetData:
            package_setData(p, source.data(), a);
            // In 32 bits a = 0xffffffff plus 3 would wrap to 2 and seem to fit.
            if (uint64_t{a} + 3 <= m.allocated()) {
                std::copy_n(source.begin(), a, m.data.begin() + 3);
                m.store(1, 2, a);
                m.isEncrypted = false;
            } else {
                m.empty();
            }
            break;
        case kGetData: {
            package_getData(p, out.out(), &length);
            uint64_t n = m.size() + 3 <= m.allocated() ? m.size() : 0;
            check(length == n, "payload length differs from the model");
            out.holds(m.data.data() + 3, n);
            break;
        }
        case kSetAudioData:
            package_setAudioData(p, source.data(), a);
            // An accepted copy leaves both the size field and the encrypted mark alone, so the
            // length has to be set separately.
            if (m.audioStart() + a <= m.allocated()) {
                std::copy_n(source.begin(), a, m.data.begin() + m.audioStart());
            } else {
                m.empty();
            }
            break;
        case kGetAudioData: {
            UINT32 n = package_getAudioData(p, out.out());
            uint64_t start = m.audioStart(), end = m.size() + 3;
            // With 2 destinations and a size of 50, audio runs from 27 to 53, which is 26 bytes. A
            // destination count that puts the start past the end gives 0.
            uint64_t expected = start <= end && end <= m.allocated() ? end - start : 0;
            check(n == expected, "audio length differs from the model");
            out.holds(m.data.data() + start, expected);
            break;
        }
        case kEncrypt: {
            package_encrypt(p, ciphers().enc);
            // Only the size field of the frame buffer may change; the second
            // buffer is the cipher's business.
            check(std::equal(m.data.begin() + 3, m.data.end(), m.pk->data + 3) && m.data[0] == m.pk->data[0],
                  "encryption changed the plaintext frame");
            // Takes over the new size, mark and cipher text, so the comparison after the switch
            // cannot fail for this operation and the check above has to do the work.
            m = Model(m.pk);
            break;
        }
        case kDecrypt: {
            // Read before the call, because decryption replaces the size field with the plaintext
            // length.
            uint64_t size = m.size();
            package_decrypt(p, ciphers().dec);
            check(std::equal(m.encrypted.begin(), m.encrypted.end(), m.pk->encrypted),
                  "decryption wrote the second buffer");
            if (package_getLength(p) == 0) {
                m.empty();  // rejected, empty, or a size the package cannot hold
                break;
            }
            // Must come before the next check, which would otherwise step past the end of the
            // model's buffer.
            check(size + 3 <= m.allocated(), "decrypted a size the package cannot hold");
            check(std::equal(m.data.begin() + 3 + size, m.data.end(), m.pk->data + 3 + size) &&
                      m.data[0] == m.pk->data[0],
                  "decryption wrote outside the payload");
            check(m.pk->is_encrypted == m.isEncrypted, "decryption changed is_encrypted");
            // The plaintext and its new size are accepted as they are, now that everything around
            // them is known to be unchanged.
            m.data.assign(m.pk->data, m.pk->data + m.pk->allocated);
            break;
        }
        case kClearEncrypted:
            package_clearEncrypted(p);
            m.isEncrypted = false;
            break;
    }
    m.matches();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, data + size};
    // Copies read from one buffer of the largest frame: a call that reads
    // more has accepted a length no package can hold.
    std::vector<BYTE> source(kLargest);
    // The input is mixed in so that the copied bytes vary with it; an empty input skips the
    // modulo, which would divide by zero.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<BYTE>(i * 31 + (size ? data[i % size] : 0));

    PPool* pool = ppool_create();
    Guarded out;
    std::vector<Model> models;
    for (UINT32 request : kRequests) models.emplace_back(ppool_allocate(pool, request));
    while (!in.empty()) {
        uint8_t op = in.byte() % kOpCount;
        // One value more than there are packages: 0 to 11 pick a package and 12 the null handle.
        size_t target = in.byte() % (kPackages + 1);
        if (target == kPackages) {
            // Drawn in a statement of its own, since C++ does not fix the order in which two
            // arguments of one call are evaluated, and a saved input must replay identically.
            UINT32 a = in.u32();
            onNullHandle(op, a, in.u32(), source, out);
        } else {
            onPackage(models[target], op, in, source, out);
        }
    }
    // Packages go back before their pool is deleted. Each input gets a new pool, so no package
    // state passes from one input to the next.
    for (Model& m : models) ppool_free(pool, m.pk);
    ppool_delete(pool);
    return 0;
}
