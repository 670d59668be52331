/* SPDX-License-Identifier: MIT */
// relay.h - the relay server's state, shared by its parts.
//
// The roster is the Server record's client list, with a Peer beside each
// Client record; the directory finds a peer by its wire id, split into
// shards with a lock each, so that workers looking up destinations seldom
// wait for each other (roster.h keeps both). The figures in Counters are
// published for the stats answers and the metrics page to read.
// A few workers each own many peers: a worker waits on its peers' sockets
// with epoll and relays each package of a peer it owns, one after another,
// so a source's packages leave in the order they came.
// A relayed frame goes into the destination's outbox, whose send never
// waits; the destination's owner flushes what is left when its socket has
// room again. Other threads reach a peer only through its outbox or by
// poking its owner, and hold `users` meanwhile; a peer that leaves moves
// to `gone`, and the main thread releases it once nobody uses it.
#pragma once

#include <serverlib/server.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "budget.h"
#include "framecut.h"
#include "outbox.h"
#include "peermap.h"
#include "settings.h"
#include "wire.h"

// Why the server ended a connection; refusals never reached the roster.
enum Closure : unsigned {
    CLOSE_LEFT,          // the client ended the connection
    CLOSE_BROKEN,        // a receive or send failed
    CLOSE_STALLED,       // its outbox stayed full for the stall time
    CLOSE_NO_KEY,        // no proof of the key within the key time, or anything else first
    CLOSE_SLOW_FRAME,    // a frame left unfinished for the frame time
    CLOSE_SHORT,         // descriptors ran short and it had not proved the key
    CLOSE_STOPPING,      // the server is stopping
    REFUSE_ADDRESS_CAP,  // too many connections from its address
    REFUSE_FULL,         // no descriptor left for it
    REFUSE_NO_MEMORY,    // no memory, socket setting or random challenge for it
    CLOSURE_KINDS,
    KEEP = CLOSURE_KINDS,
};

// Why a voice datagram was not relayed: the first four are datagram.h's
// intake, the rest the relay's own checks.
enum VoiceDrop : unsigned {
    VOICE_TRUNCATED,      // longer than the largest voice datagram
    VOICE_MISFRAMED,      // not exactly one frame, or not a voice package around one audio frame
    VOICE_UNPACKAGED,     // no package to be had
    VOICE_UNKNOWN_TOKEN,  // no client on the roster has its token
    VOICE_WRONG_ADDRESS,  // the token's, from another address than the client's first valid datagram
    VOICE_UNDECRYPTED,    // its audio frame did not decrypt, or is no audio package
    VOICE_STALE,          // not newer than a frame of its source already relayed
    VOICE_OVER_BUDGET,    // its source had spent its budgets
    VOICE_DROP_KINDS,
};

// Short names of those, for the metrics.
extern const char* const VOICE_DROP_NAMES[VOICE_DROP_KINDS];

// Short names of the closures, for the log and the metrics.
extern const char* const CLOSURE_NAMES[CLOSURE_KINDS];

// Upper bounds in microseconds of the relay-time histogram; one more bucket
// holds everything above.
constexpr UINT32 LATENCY_BOUNDS[] = {25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 100000};
constexpr size_t LATENCY_BUCKETS = sizeof LATENCY_BOUNDS / sizeof LATENCY_BOUNDS[0] + 1;

struct Counters {
    std::atomic<uint64_t> relayed{0};
    std::atomic<uint64_t> undecrypted{0};
    std::atomic<uint64_t> dropped{0};  // frames a full outbox could not take
    std::atomic<uint64_t> closures[CLOSURE_KINDS] = {};
    std::atomic<uint64_t> latency[LATENCY_BUCKETS] = {};  // packages by time from read to last send
    std::atomic<uint64_t> latencyMicros{0};
    std::atomic<UINT32> clients{0};  // on the roster now
    std::atomic<uint64_t> voiceIn{0};   // voice datagrams relayed
    std::atomic<uint64_t> voiceOut{0};  // frames sent to clients by datagram
    std::atomic<uint64_t> voiceDrops[VOICE_DROP_KINDS] = {};
    // Sampled by the main thread, for the stats answers.
    std::atomic<uint64_t> cpuMicros{0};  // processor time of the server process
    std::atomic<uint64_t> rssKb{0};      // its resident memory
};

struct Relay;
struct Peer;

struct Worker {
    Relay* relay = nullptr;
    int epoll = -1;
    int wake = -1;  // an eventfd: pokes are waiting
    PTR64 thread = 0;
    PTR64 lock = 0;  // guards the poke list and each peer's place in it
    // Peers to look at, each holding a use, linked through the peers
    // themselves so that a poke never needs memory.
    Peer* pokedFirst = nullptr;
    Peer* pokedLast = nullptr;
    // The worker's alone:
    std::vector<Peer*> owned;
    std::vector<Peer*> timed;  // peers with a deadline
    std::vector<Peer*> due;
    size_t dueTurn = 0;  // where in `due` the next acts begin
};

struct Peer {
    Relay* relay = nullptr;
    Worker* owner = nullptr;
    Client* client = nullptr;
    UINT32 id = 0;
    PTR64 proc = 0;  // cuts this client's frames; lends packages to compose with
    Outbox out;
    std::string address;
    uint64_t joinedMicros = 0;
    // Threads other than the owner that use the peer. Raised only under its
    // directory shard's lock while the peer is there, or by one who holds a use.
    std::atomic<UINT32> users{0};
    BYTE challenge[RELAY_CHALLENGE_BYTES] = {};  // the greeting's, for the proof of the key
    std::atomic<bool> proven{false};             // returned the challenge encrypted with the key
    std::atomic<bool> evict{false};   // asked to close: descriptors are short
    // The datagram side: the token given once the key is proven (0: none),
    // and the address learned from the first valid datagram (DATAGRAM_SET
    // with the IPv4 address and the port; 0: none yet).
    std::atomic<uint64_t> token{0};
    std::atomic<uint64_t> datagramTo{0};
    // The client's datagrams are dealt with one at a time, in the order
    // they left the socket, whichever threads took them: each takes the
    // next ticket as it is taken (under the datagram threads' take lock) and
    // waits until voiceTurn reaches it. In its turn it may read and set
    // voiceSequence, that of the newest frame relayed.
    UINT32 voiceTicket = 0;
    std::atomic<UINT32> voiceTurn{0};
    UINT32 voiceSequence = 0;
    PTR64 budgetLock = 0;  // guards frames and bytes, which datagrams spend too
    // Under the owner's lock: in its poke list (or being taken from it).
    bool poked = false;
    Peer* nextPoked = nullptr;
    Budget frames{};
    Budget bytes{};
    // The owner's alone:
    Budget stats{};  // answers to stats requests
    FrameCut cut;
    bool registered = false;  // in the owner's epoll
    bool closed = false;
    bool readable = false;      // the socket may hold more bytes
    bool hungUp = false;        // the peer ended its side or the socket failed: read until 0
    uint64_t resumeMicros = 0;  // over budget until then
    uint64_t readMicros = 0;    // when the bytes now being relayed were read
    size_t ownedAt = 0;
    size_t timedAt = SIZE_MAX;  // SIZE_MAX: not in timed
};

constexpr uint64_t DATAGRAM_SET = uint64_t{1} << 48;

constexpr UINT32 DIRECTORY_SHARDS = 64;

struct alignas(64) DirectoryShard {
    PTR64 lock = 0;  // guards byId and byToken
    PeerMap<UINT32> byId;
    PeerMap<uint64_t> byToken;  // tokens modulo the shards
};

struct Relay {
    const Settings* settings = nullptr;
    Server* server = nullptr;
    PTR64 roster = 0;                            // guards server->clients, gone and perAddress
    DirectoryShard directory[DIRECTORY_SHARDS];  // the peers on the roster, by id modulo the shards
    std::vector<Peer*> gone;                     // off the roster and the directory, not yet released
    std::unordered_map<std::string, UINT32> perAddress;
    Ciphers ciphers{};
    UINT32 nextId = 1;
    std::atomic<bool> stopping{false};
    Counters counts;
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<UINT32> open{0};  // client sockets not yet released
    UINT32 maxOpen = 0;           // beyond this, clients that have not proved the key go
    PTR64 voice = 0;              // the datagram socket, non-blocking
    UINT16 voicePort = 0;
};

// Room for n peers in v, growing it by doubling; throws std::bad_alloc.
inline void relay_roomFor(std::vector<Peer*>& v, size_t n) {
    if (v.capacity() < n) v.reserve(std::max(n, 2 * v.capacity()));
}
