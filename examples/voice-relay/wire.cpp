// SPDX-License-Identifier: MIT
// wire.cpp - composing, reading and sending the relay's packages.
#include "wire.h"

#include <serverlib/crypt.h>
#include <serverlib/packageprocessor.h>
#include <serverlib/socket.h>
#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace {

// Gives a hex digit's value in either case, 'b' being 98 - 97 + 10 = 11, and -1 for any other
// character, which parseHex tests by sign.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An odd number of digits fails before `out` is touched; a bad digit fails midway and leaves the
// bytes parsed so far in `out`, so its contents count only on true.
bool parseHex(const std::string& hex, std::vector<BYTE>* out) {
    if (hex.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "4f" becomes 4 * 16 + 15 = 79.
        out->push_back(static_cast<BYTE>(hi * 16 + lo));
    }
    return true;
}

// Ends the compose functions: the frame is copied out before the package goes back to `proc`, so
// `p` must not be used after this call.
UINT32 takeFrame(PTR64 proc, PTR64 p, BYTE* frame) {
    UINT32 length = 0;
    package_getFrame(p, frame, &length);
    pproc_freePackage(proc, p);
    return length;
}

}  // namespace

bool ciphers_create(const std::string& hexKey, Ciphers* out) {
    std::vector<BYTE> key;
    if (!parseHex(hexKey, &key)) return false;
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return false;
    // The padding is only defined for 128-bit blocks; the key may be longer.
    INT32 bits = static_cast<INT32>(key.size() * 8);
    // Both handles are stored before either is checked, so the cleanup below finds two assigned
    // values even when only one creation failed.
    out->encrypt = crypt_aes_create(bits, CIPHER_BLOCK_BITS);
    out->decrypt = crypt_aes_create(bits, CIPHER_BLOCK_BITS);
    if (out->encrypt == 0 || out->decrypt == 0) {
        ciphers_delete(*out);
        // Thrown as a plain string literal, so a handler has to catch `const char*`. The handles
        // left in `out` are already destroyed by then.
        throw "out of memory for the cipher";
    }
    crypt_aes_setEncryptKey(out->encrypt, key.data());
    crypt_aes_setDecryptKey(out->decrypt, key.data());
    return true;
}

void ciphers_delete(const Ciphers& c) {
    crypt_aes_destroy(c.encrypt);
    crypt_aes_destroy(c.decrypt);
}

UINT32 wire_composeAudio(PTR64 proc, PTR64 encrypt, const AudioFields& f, const Dest* dests, UINT32 count,
                         const BYTE* audio, UINT32 length, BYTE* frame) {
    // Summed in 64 bits, so that a huge `count` or `length` cannot wrap to a small size and pass
    // the limit below.
    uint64_t payload = sizeof(AudioPackage) + uint64_t{sizeof(Dest)} * count + length;
    if (count > 255 || payload > MAX_PAYLOAD) return 0;
    // Audio bytes land behind `destcount` entries, and the length covers
    // them only once set last; a reused package may still carry the
    // encrypted mark, which the encryption below sets anyway.
    PTR64 p = pproc_allocPackage(proc, static_cast<UINT32>(PACKAGE_HEADER_SIZE + payload));
    package_setType(p, RELAY_AUDIO);
    package_setAudioRunNumber(p, f.run);
    package_setAudioSource(p, f.source);
    package_setAudioCodec(p, f.codec);
    package_setAudioQuality(p, f.quality);
    package_setAudioDestCount(p, count);
    for (UINT32 i = 0; i < count; ++i) {
        package_setAudioDest(p, i, dests[i].id);
        package_setAudioDestType(p, i, dests[i].type);
    }
    package_setAudioData(p, audio, length);
    package_setLength(p, static_cast<UINT32>(payload));
    // Encryption comes after every field and the length are set, since it replaces the payload
    // with its cipher text.
    package_encrypt(p, encrypt);
    return takeFrame(proc, p, frame);
}

UINT32 wire_composePlain(PTR64 proc, UINT32 type, const BYTE* payload, UINT32 length, BYTE* frame) {
    if (length > MAX_PAYLOAD) return 0;
    static const BYTE nothing = 0;
    if (payload == nullptr) payload = &nothing;  // copies take a real address even for 0 bytes
    PTR64 p = pproc_allocPackage(proc, PACKAGE_HEADER_SIZE + length);
    package_setType(p, type);
    package_setData(p, payload, length);
    return takeFrame(proc, p, frame);
}

bool wire_decrypt(PTR64 p, PTR64 decrypt) {
    UINT32 size = package_getLength(p);
    // With 16-byte blocks a payload of 48 bytes goes on to decryption and one of 40 is turned away
    // untouched.
    if (size == 0 || size % CIPHER_BLOCK_BYTES != 0 || size > CRYPT_AES_MAX_PADDED) return false;
    package_decrypt(p, decrypt);
    // A length of 0 afterwards is the sign of failure, so an empty plaintext is reported as false
    // too.
    return package_getLength(p) != 0;
}

UINT32 wire_destinations(PTR64 p, UINT32 source, UINT32* ids, UINT32 cap) {
    UINT32 found = 0;
    UINT32 count = package_getAudioDestCount(p);
    for (UINT32 i = 0; i < count && found < cap; ++i) {
        UINT32 id = package_getAudioDest(p, i);
        // Starting `seen` at the source test skips the sender by the same path as a duplicate:
        // source 5 with destinations 7, 5, 7, 9 gives 7, 9. The scan of earlier ids stays short
        // because `found` never exceeds `cap`.
        bool seen = id == source;
        for (UINT32 j = 0; j < found && !seen; ++j) seen = ids[j] == id;
        if (!seen) ids[found++] = id;
    }
    return found;
}

bool wire_readPlain(PTR64 p, void* out, UINT32 length) {
    // Checked before the copy, so that a longer payload cannot run past the end of `out`.
    if (package_getLength(p) != length) return false;
    UINT32 copied = 0;
    package_getData(p, static_cast<BYTE*>(out), &copied);
    return copied == length;
}

bool wire_challenge(BYTE* challenge) {
    UINT32 filled = 0;
    while (filled < RELAY_CHALLENGE_BYTES) {
        ssize_t n = getrandom(challenge + filled, RELAY_CHALLENGE_BYTES - filled, 0);
        // An interrupted call also returns a negative value, so it must be told apart before the
        // failure test below.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        filled += static_cast<UINT32>(n);
    }
    return true;
}

UINT32 wire_composeProof(PTR64 proc, PTR64 encrypt, const BYTE* challenge, BYTE* frame) {
    PTR64 p = pproc_allocPackage(proc, PACKAGE_HEADER_SIZE + RELAY_CHALLENGE_BYTES);
    package_setType(p, RELAY_PROOF);
    package_setData(p, challenge, RELAY_CHALLENGE_BYTES);
    package_encrypt(p, encrypt);
    return takeFrame(proc, p, frame);
}

bool wire_proves(PTR64 p, PTR64 decrypt, const BYTE* challenge) {
    // The type is tested first, so other packages are not decrypted. Decryption works in place, so
    // the same package cannot be checked a second time.
    if (package_getType(p) != RELAY_PROOF || !wire_decrypt(p, decrypt)) return false;
    BYTE got[RELAY_CHALLENGE_BYTES];
    if (!wire_readPlain(p, got, RELAY_CHALLENGE_BYTES)) return false;
    // Volatile, so that the compiler keeps every byte's comparison.
    volatile BYTE differ = 0;
    // A differing bit, once set, stays set: 0x41 against 0x43 leaves 0x02 whatever the later bytes
    // are.
    for (UINT32 i = 0; i < RELAY_CHALLENGE_BYTES; ++i) differ = static_cast<BYTE>(differ | (got[i] ^ challenge[i]));
    return differ == 0;
}

bool wire_sendAll(PTR64 sock, const BYTE* data, UINT32 length) {
    while (length > 0) {
        INT32 sent = sock_send(sock, data, length);
        // Zero counts as failure as well, since going on without progress could loop forever.
        // After false, part of the data may already be sent, so the stream can end inside a frame.
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<UINT32>(sent);
    }
    return true;
}

void wire_closeSocket(PTR64 sock) {
    sock_disconnect(sock);
    sock_delete(sock);
}
