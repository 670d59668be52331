// SPDX-License-Identifier: MIT
// voice.cpp - takes voice datagrams, checks token, address, sequence and
// budgets, and relays each frame.
#include "voice.h"

#include <serverlib/packageprocessor.h>
#include <serverlib/socket.h>
#include <serverlib/thread.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "datagram.h"
#include "locked.h"
#include "roster.h"
#include "tcp.h"
#include "worker.h"

namespace {

constexpr int IDLE_WAIT_MILLIS = 50;  // how soon a stop is seen
// Bytes the system keeps for the socket each way, so that a burst of many
// clients' datagrams waits there instead of being dropped.
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;

// Datagrams taken in a row, the socket never empty, after which the
// thread taking them calls another in: relaying a frame to a few
// destinations takes some 20 us, so help comes within about 0.3 ms, and
// a thread that only just keeps up calls seldom.
constexpr UINT32 BEHIND_AFTER = 16;

// Held only while a thread takes one datagram and claims it, about a
// microsecond: a waiter spins, since sleeping on a mutex would cost a
// system call each way, and yields if the holder seems to have been put off
// its processor.
class TakeLock {
public:
    void lock() {
        for (unsigned spins = 0; held_.exchange(true, std::memory_order_acquire);)
            while (held_.load(std::memory_order_relaxed))
                if (++spins < SPINS_BEFORE_YIELD)
                    __builtin_ia32_pause();
                else
                    sched_yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    static constexpr unsigned SPINS_BEFORE_YIELD = 1000;
    std::atomic<bool> held_{false};
};

// The threads share the socket. The first waits for it, in poll and only
// while it is empty: a socket waited on all the time would make every
// datagram sent from it look for a waiting writer. The others wait to be
// called, and a thread that keeps finding datagrams waiting calls one
// more in. So a light load is one thread's, its datagrams waiting while it
// relays instead of each waking a thread of its own, and a heavy load is
// every thread's, each taking any client's datagrams.
struct Reader {
    Relay* relay = nullptr;
    int calls = -1;                // an eventfd counting calls for help, one helper woken for each; -1: none
    TakeLock* takeLock = nullptr;  // the threads', held to take a datagram and claim it
    bool watches = false;          // the socket's thread, not a helper
    PTR64 thread = 0;
    PTR64 proc = 0;
    DatagramCounts counts;     // this thread's, added to the relay's figures as they grow
    DatagramCounts published;  // what of them is added already
};

void count(Relay& relay, VoiceDrop why) { relay.counts.voiceDrops[why].fetch_add(1, std::memory_order_relaxed); }

// The token decides who a datagram's sender is, after the intake.
bool anySender(void*, const DatagramSender&) { return true; }

void publish(Reader& r) {
    Counters& c = r.relay->counts;
    auto add = [&](uint64_t now, uint64_t& before, VoiceDrop why) {
        if (now != before) c.voiceDrops[why].fetch_add(now - before, std::memory_order_relaxed);
        before = now;
    };
    add(r.counts.truncated, r.published.truncated, VOICE_TRUNCATED);
    add(r.counts.misframed, r.published.misframed, VOICE_MISFRAMED);
    add(r.counts.unpackaged, r.published.unpackaged, VOICE_UNPACKAGED);
}

uint64_t addressOf(const DatagramSender& from) {
    return DATAGRAM_SET | uint64_t{from.address} << 16 | from.port;
}

// Takes the frame's sequence if it is newer than any relayed from its
// source. Called in the client's turn.
bool newer(Peer& peer, UINT32 sequence) {
    if (sequence <= peer.voiceSequence) return false;
    peer.voiceSequence = sequence;
    return true;
}

// The audio frame inside a voice datagram's payload, as a package of
// `proc`; 0 when it is not exactly one audio frame.
PTR64 innerAudio(PTR64 proc, const BYTE* payload, UINT32 length) {
    const BYTE* frame = payload + sizeof(RelayVoiceHeader);
    UINT32 size = length - static_cast<UINT32>(sizeof(RelayVoiceHeader));
    if (!datagram_isOneFrame(frame, size) || frame[0] != RELAY_AUDIO) return 0;
    PTR64 p = pproc_allocPackage(proc, size);
    if (p != 0) package_setFrame(p, frame, size);
    return p;
}

// Takes one frame of the budget when both budgets allow, in the same
// step, so that the client's worker, spending them on its TCP packages at
// the same time, cannot pass on the same balance.
bool reserve(Peer& peer, uint64_t now) {
    Locked hold(peer.budgetLock);
    if (budget_wait(&peer.frames, now) != 0 || budget_wait(&peer.bytes, now) != 0) return false;
    budget_spend(&peer.frames, 1);
    return true;
}

// The rest of what the frame cost, beyond the frame reserved.
void spend(Peer& peer, const Cost& cost) {
    Locked hold(peer.budgetLock);
    budget_spend(&peer.frames, std::max<double>(1, cost.frames) - 1);
    budget_spend(&peer.bytes, static_cast<double>(cost.bytes));
}

// Everything after the intake, for one voice datagram of `peer`.
VoiceDrop relayFrom(Reader& r, Peer& peer, const DatagramSender& from, const BYTE* payload, UINT32 length,
                    UINT32 sequence) {
    uint64_t at = addressOf(from);
    uint64_t known = peer.datagramTo.load();
    if (known != 0 && known != at) return VOICE_WRONG_ADDRESS;
    uint64_t now = budget_clock();
    // A datagram that gets this far costs a frame, relayed or not, as a TCP package does.
    if (!reserve(peer, now)) return VOICE_OVER_BUDGET;
    PTR64 p = innerAudio(r.proc, payload, length);
    if (p == 0) return VOICE_MISFRAMED;
    VoiceDrop why = VOICE_DROP_KINDS;
    if (!wire_decrypt(p, r.relay->ciphers.decrypt)) {
        why = VOICE_UNDECRYPTED;
    } else if (!newer(peer, sequence)) {
        why = VOICE_STALE;
    }
    if (why == VOICE_DROP_KINDS) {
        if (known == 0) peer.datagramTo.store(at);  // the first valid datagram fixes the address
        spend(peer, worker_relayAudio(peer, r.proc, p, now));
        r.relay->counts.voiceIn.fetch_add(1, std::memory_order_relaxed);
    }
    pproc_freePackage(r.proc, p);
    return why;
}

// A voice datagram taken from the socket: its payload, and the client
// whose token it carries with a use and the datagram's ticket (null when
// it was dropped and counted at once).
struct Claim {
    BYTE payload[MAX_VOICE_DATAGRAM];
    UINT32 length = 0;
    RelayVoiceHeader h{};
    Peer* peer = nullptr;
    UINT32 ticket = 0;
};

// Under the take lock, right after the datagram left the socket.
void claim(Reader& r, PTR64 p, Claim* c) {
    Relay& relay = *r.relay;
    c->length = package_getLength(p);
    // Its payload holds a header and one frame at most, whatever the package holds.
    if (package_getType(p) != RELAY_VOICE || c->length <= sizeof c->h || c->length > sizeof c->h + MAX_FRAME)
        return count(relay, VOICE_MISFRAMED);
    package_getData(p, c->payload, &c->length);
    std::memcpy(&c->h, c->payload, sizeof c->h);
    c->peer = c->h.token == 0 ? nullptr : roster_findByToken(relay, c->h.token);
    if (c->peer == nullptr) return count(relay, VOICE_UNKNOWN_TOKEN);
    c->ticket = c->peer->voiceTicket++;
}

// Relays a claimed datagram once the client's earlier ones are dealt with,
// so that threads taking its datagrams at once neither reorder its frames
// nor drop one as older than a frame taken after it.
void take(Reader& r, const Claim& c, const DatagramSender& from) {
    if (c.peer == nullptr) return;
    Peer& peer = *c.peer;
    while (peer.voiceTurn.load(std::memory_order_acquire) != c.ticket) sched_yield();
    VoiceDrop why = relayFrom(r, peer, from, c.payload, c.length, c.h.sequence);
    peer.voiceTurn.store(c.ticket + 1, std::memory_order_release);
    peer.users.fetch_sub(1);
    if (why != VOICE_DROP_KINDS) count(*r.relay, why);
}

// Takes datagrams until the socket is empty, calling a helper in each time
// BEHIND_AFTER of them were taken in a row.
void drain(Reader& r) {
    Relay& relay = *r.relay;
    for (UINT32 taken = 1; !relay.stopping.load(); ++taken) {
        PTR64 p = 0;
        DatagramSender from{0, 0};
        Claim c;
        DatagramOutcome got;
        {
            std::lock_guard<TakeLock> hold(*r.takeLock);
            got = datagram_receive(relay.voice, r.proc, anySender, nullptr, &p, &from, &r.counts);
            if (got == DatagramOutcome::Taken) claim(r, p, &c);
        }
        if (got == DatagramOutcome::None) return;
        if (taken % BEHIND_AFTER == 0 && r.calls >= 0) {
            uint64_t one = 1;
            if (write(r.calls, &one, sizeof one) < 0) {
                // The count is at its limit: every helper is called already.
            }
        }
        if (got == DatagramOutcome::Taken) {
            pproc_freePackage(r.proc, p);
            take(r, c, from);
        } else {
            publish(r);
        }
    }
}

void run(void* arg) {
    Reader& r = *static_cast<Reader*>(arg);
    pollfd ready{r.watches ? sock_getDescriptor(r.relay->voice) : r.calls, POLLIN, 0};
    while (!r.relay->stopping.load()) {
        uint64_t called = 0;
        // A helper takes one call; another helper may have taken it first.
        if (r.watches || read(r.calls, &called, sizeof called) == sizeof called) drain(r);
        poll(&ready, 1, IDLE_WAIT_MILLIS);
    }
}

// The datagram socket on the server's host and `port` (0: any free one);
// 0 with a message printed when it cannot be had.
PTR64 openSocket(const Relay& relay, UINT16 port) {
    const Settings& s = *relay.settings;
    PTR64 h = sock_create(PROTOCOL_UDP);
    if (h == 0) {
        std::fprintf(stderr, "voice-relay server: cannot open a datagram socket: out of memory\n");
        return 0;
    }
    Socket& sock = *record<Socket>(h);
    errno = 0;
    // A datagram socket binds, then refuses to listen.
    if (tcp_descriptor(sock) < 0 || sock_listen(h, s.host.c_str(), port) != SOCKRESULT_REFUSED ||
        sock_getLocalPort(h) == 0) {
        const char* why = errno != 0 ? std::strerror(errno) : "the address does not resolve";
        std::fprintf(stderr, "voice-relay server: cannot take datagrams on %s port %u: %s\n", s.host.c_str(),
                     port, why);
        wire_closeSocket(h);
        return 0;
    }
    tcp_setSendBuffer(sock, SOCKET_BUFFER_BYTES);
    tcp_setReceiveBuffer(sock, SOCKET_BUFFER_BYTES);
    if (!tcp_setDontFragment(sock) || !tcp_setNonBlocking(sock)) {
        std::fprintf(stderr, "voice-relay server: cannot set the datagram socket: %s\n", std::strerror(errno));
        wire_closeSocket(h);
        return 0;
    }
    return h;
}

}  // namespace

struct Voice {
    Relay* relay = nullptr;
    int calls = -1;  // the readers' calls for help
    TakeLock takeLock;
    std::vector<Reader> readers;
};

Voice* voice_start(Relay& relay, UINT16 port, UINT32 threads) {
    int calls = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    auto* voice = new Voice{&relay, calls, {}, std::vector<Reader>(threads)};
    relay.voice = openSocket(relay, port);
    bool started = relay.voice != 0;
    if (started && voice->calls < 0) {
        std::fprintf(stderr, "voice-relay server: cannot start its datagram threads: %s\n", std::strerror(errno));
        started = false;
    }
    relay.voicePort = started ? sock_getLocalPort(relay.voice) : 0;
    for (Reader& r : voice->readers) {
        if (!started) break;
        r.relay = &relay;
        r.watches = &r == &voice->readers.front();
        r.calls = threads > 1 ? voice->calls : -1;
        r.takeLock = &voice->takeLock;
        r.proc = pproc_create();
        r.thread = r.proc == 0 ? 0 : thread_create(run, &r);
        if (r.thread != 0) thread_start(r.thread);
        started = r.thread != 0 && thread_isRunning(r.thread) != 0;
        if (!started) std::fprintf(stderr, "voice-relay server: cannot start its datagram threads\n");
    }
    if (started) return voice;
    relay.stopping.store(true);
    voice_stop(voice);
    return nullptr;
}

void voice_join(Voice* voice) {
    if (voice == nullptr) return;
    for (Reader& r : voice->readers) {
        if (r.thread != 0) {
            thread_join(r.thread);
            thread_delete(r.thread);
        }
        r.thread = 0;
    }
}

void voice_stop(Voice* voice) {
    if (voice == nullptr) return;
    voice_join(voice);
    for (Reader& r : voice->readers)
        if (r.proc != 0) pproc_delete(r.proc);
    Relay& relay = *voice->relay;
    if (relay.voice != 0) wire_closeSocket(relay.voice);
    relay.voice = 0;
    if (voice->calls >= 0) close(voice->calls);
    delete voice;
}
