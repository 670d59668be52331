/* SPDX-License-Identifier: MIT */
// wire.h - the relay protocol on top of the library's packages.
//
// One TCP connection per client carries frames both ways. Audio packages
// have an encrypted payload; the control packages are plain. The server
// names each connection with an id, which clients use as destinations.
// The greeting also carries a random challenge, fresh for the connection;
// the client's first package must be that challenge encrypted with the
// key, and until the server has checked it the client gets nothing else.
#pragma once

#include <serverlib/package.h>

#include <string>

enum RelayType : UINT32 {
    RELAY_HELLO = 1,  // server to client: a RelayHello
    RELAY_AUDIO = 2,  // audio package, payload encrypted
    RELAY_STATS = 3,  // client asks with an empty payload; the server answers with ServerStats,
                      // its totals since it started
    RELAY_BYE = 4,    // client: leaving, answer me; server: the answer, nothing follows
    RELAY_PROOF = 5,  // client: the greeting's challenge, encrypted; server: the proof is taken
                      // (empty payload). Anything else first, or a wrong proof, ends the connection.
};

// Random bytes of a greeting's challenge.
constexpr UINT32 RELAY_CHALLENGE_BYTES = 16;

#pragma pack(push, 1)
struct RelayHello {
    UINT32 id;  // the client's id
    BYTE challenge[RELAY_CHALLENGE_BYTES];
};

struct ServerStats {
    UINT32 clients;        // connections in the server's client list
    uint64_t relayed;      // audio frames handed to destinations so far
    uint64_t cpuMicros;    // processor time of the server process
    uint64_t undecrypted;  // audio packages whose payload did not decrypt
    uint64_t dropped;      // frames a slow reader's full outbox could not take
    uint64_t stalled;      // clients closed for not reading
    uint64_t refused;      // clients refused: address cap, no descriptor or memory left
    uint64_t closed;       // clients closed by the server for any reason but leaving
    uint64_t rssKb;        // resident memory of the server process
};
#pragma pack(pop)

// Distinct destinations the server relays one audio package to; the
// usage texts say 32.
constexpr UINT32 RELAY_MAX_DESTS = 32;

// Largest plaintext payload a cipher handle takes, and the frame its
// cipher text makes.
constexpr UINT32 MAX_PAYLOAD = CRYPT_AES_MAX_PLAINTEXT;
constexpr UINT32 MAX_FRAME = PACKAGE_HEADER_SIZE + CRYPT_AES_MAX_PADDED;
// The relay's ciphers work on 128-bit blocks; a cipher text is whole ones.
constexpr UINT32 CIPHER_BLOCK_BITS = 128;
constexpr UINT32 CIPHER_BLOCK_BYTES = CIPHER_BLOCK_BITS / 8;

// A cipher handle is keyed for one direction, so each side keeps two.
struct Ciphers {
    PTR64 encrypt;
    PTR64 decrypt;
};

// `hexKey` holds 16, 24 or 32 bytes as hex digits; false for anything else.
// Throws a message when the cipher handles cannot be had.
// Must return before any other cipher is created on another thread.
bool ciphers_create(const std::string& hexKey, Ciphers* out);
void ciphers_delete(const Ciphers& c);

struct AudioFields {
    UINT32 run;
    UINT32 source;
    UINT32 codec;
    UINT32 quality;
};

// Composes an audio package in a package of `proc`, encrypts it and copies
// the frame to `frame` (MAX_FRAME bytes). Returns the frame length, or 0
// when the payload is too long to encrypt. The package goes back to `proc`.
UINT32 wire_composeAudio(PTR64 proc, PTR64 encrypt, const AudioFields& f, const Dest* dests, UINT32 count,
                         const BYTE* audio, UINT32 length, BYTE* frame);
// Same for a plain package.
UINT32 wire_composePlain(PTR64 proc, UINT32 type, const BYTE* payload, UINT32 length, BYTE* frame);
// Decrypts a received payload in place. False when its length cannot be a
// cipher text or its padding is bad; the package is then left unread.
bool wire_decrypt(PTR64 p, PTR64 decrypt);
// Copies to `ids` the distinct destination ids of a decrypted audio
// package other than `source`, in their order, at most `cap` of them, and
// returns how many it copied.
UINT32 wire_destinations(PTR64 p, UINT32 source, UINT32* ids, UINT32 cap);
// Reads a plain payload of exactly `length` bytes; false for any other size.
bool wire_readPlain(PTR64 p, void* out, UINT32 length);

// Fills `challenge` from the system's random source; false when it gives
// too few bytes.
bool wire_challenge(BYTE* challenge);
// The proof of a greeting's challenge: a RELAY_PROOF package carrying it
// encrypted, composed as wire_composeAudio does.
UINT32 wire_composeProof(PTR64 proc, PTR64 encrypt, const BYTE* challenge, BYTE* frame);
// Whether the received package `p` proves `challenge`: it is a RELAY_PROOF
// whose payload decrypts to exactly the challenge. Every byte is compared,
// whatever the first difference, so that the time taken tells nothing.
bool wire_proves(PTR64 p, PTR64 decrypt, const BYTE* challenge);

// Loops over short sends; false once the connection fails.
bool wire_sendAll(PTR64 sock, const BYTE* data, UINT32 length);
// Disconnects and deletes a socket record.
void wire_closeSocket(PTR64 sock);

template <typename T>
PTR64 handle(T* record) {
    return reinterpret_cast<PTR64>(record);
}
template <typename T>
T* record(PTR64 h) {
    return reinterpret_cast<T*>(h);
}
