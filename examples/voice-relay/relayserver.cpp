// relayserver.cpp - the relay server.
//
// The roster is the Server record's client list. Each client has one
// receiving thread that cuts its stream into packages and relays them
// itself, one after another, so a source's packages leave in the order
// they came. A relayed frame goes into the destination's outbox, whose
// non-blocking send never waits for a slow reader; the destination's own
// receiving thread flushes what is left and drops its client once the
// outbox has stayed full too long. A thread that leaves moves its client
// to `gone`, and the main thread releases it once nobody else uses it.
#include "relayserver.h"

#include <serverlib/mutex.h>
#include <serverlib/packageprocessor.h>
#include <serverlib/server.h>
#include <serverlib/thread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "budget.h"
#include "outbox.h"
#include "tcp.h"
#include "wire.h"

namespace {

// Per-client budgets: voice needs 50 frames and about 30 kB relayed a
// second, so these leave room for conferences and catch-up bursts.
constexpr double FRAMES_PER_SECOND = 200;
constexpr double FRAME_BURST = 200;
constexpr double BYTES_PER_SECOND = 1e6;
constexpr double BYTE_BURST = 256e3;
constexpr UINT32 MAX_DESTS = 32;
// A small read keeps the packages one read can make few: 341 at most.
constexpr UINT32 READ_BYTES = 1024;
// How long a receiving thread waits before it looks at its outbox again.
constexpr int IDLE_POLL_MS = 100;
constexpr int PENDING_POLL_MS = 10;
constexpr uint64_t STOP_WAIT_MICROS = 900000;
// The system's buffers of a connection, fixed so that they cannot grow for
// a client that does not read or sends faster than its budget (the system
// doubles both).
constexpr int SEND_BUFFER_BYTES = 16384;
constexpr int RECEIVE_BUFFER_BYTES = 32768;

std::atomic<int> signalsSeen{0};

void onSignal(int) { signalsSeen.fetch_add(1); }

struct Relay;

// The host's side of one client, beside its Client record.
struct Peer {
    Relay* relay;
    Client* client;
    UINT32 id;
    PTR64 proc;  // cuts this client's frames; lends packages to compose with
    PTR64 receiver;
    Outbox out;
    Budget frames;
    Budget bytes;
    // Threads other than the receiver that are relaying to this client or
    // starting it. Raised only under the roster lock while the client is on
    // the roster.
    std::atomic<UINT32> users{0};
};

struct Counters {
    std::atomic<uint64_t> relayed{0};
    std::atomic<uint64_t> undecrypted{0};
    std::atomic<uint64_t> dropped{0};  // frames a full outbox could not take
    std::atomic<uint64_t> stalled{0};  // clients closed for not reading
    std::atomic<uint64_t> refused{0};  // clients closed for want of a thread or memory
};

struct Relay {
    const Settings* settings;
    Server* server;
    PTR64 roster;                            // guards server->clients, byId and gone
    std::unordered_map<UINT32, Peer*> byId;  // lookup over the roster, by wire id
    std::vector<Peer*> gone;                 // off the roster, not yet released
    Ciphers ciphers;
    UINT32 nextId = 1;
    std::atomic<bool> stopping{false};
    Counters counts;
};

Socket& socketOf(const Peer& p) { return *p.client->socketTcp; }

bool deliver(Peer& to, const BYTE* frame, UINT32 length) {
    return length != 0 && outbox_put(&to.out, &socketOf(to), frame, length, budget_clock());
}

void sendPlain(Peer& to, UINT32 type, const void* payload, UINT32 length) {
    BYTE frame[MAX_FRAME];
    deliver(to, frame, wire_composePlain(to.proc, type, static_cast<const BYTE*>(payload), length, frame));
}

Peer* acquire(Relay& relay, UINT32 id) {
    mutex_wait(relay.roster);
    auto it = relay.byId.find(id);
    Peer* peer = it == relay.byId.end() ? nullptr : it->second;
    if (peer != nullptr) peer->users.fetch_add(1);
    mutex_release(relay.roster);
    return peer;
}

// Returns the bytes handed to destinations.
uint64_t relayAudio(Peer& source, PTR64 p) {
    Relay& relay = *source.relay;
    if (!wire_decrypt(p, relay.ciphers.decrypt)) {
        relay.counts.undecrypted.fetch_add(1);
        return 0;
    }
    if (package_getLength(p) < sizeof(AudioPackage) + sizeof(Dest) * package_getAudioDestCount(p)) return 0;
    UINT32 ids[MAX_DESTS];
    UINT32 count = wire_destinations(p, source.id, ids, MAX_DESTS);
    BYTE audio[MAX_PAYLOAD];
    UINT32 length = package_getAudioData(p, audio);
    // The source is the connection it came from, whatever the package says.
    AudioFields f{package_getAudioRunNumber(p), source.id, package_getAudioCodec(p),
                  package_getAudioQuality(p)};
    uint64_t bytes = 0;
    for (UINT32 i = 0; i < count; ++i) {
        Peer* to = acquire(relay, ids[i]);
        if (to == nullptr) continue;
        Dest d{ids[i], 0};
        BYTE frame[MAX_FRAME];
        UINT32 size = wire_composeAudio(source.proc, relay.ciphers.encrypt, f, &d, 1, audio, length, frame);
        if (deliver(*to, frame, size)) {
            relay.counts.relayed.fetch_add(1);
            bytes += size;
        } else if (size != 0) {
            relay.counts.dropped.fetch_add(1);
        }
        to->users.fetch_sub(1);
    }
    return bytes;
}

void sendStats(Peer& to) {
    Relay& relay = *to.relay;
    ServerStats stats{};
    mutex_wait(relay.roster);
    stats.clients = relay.server->clients.size();
    mutex_release(relay.roster);
    stats.relayed = relay.counts.relayed.load();
    stats.cpuMicros = static_cast<uint64_t>(std::clock()) * 1000000 / CLOCKS_PER_SEC;
    stats.undecrypted = relay.counts.undecrypted.load();
    stats.dropped = relay.counts.dropped.load();
    stats.stalled = relay.counts.stalled.load();
    stats.refused = relay.counts.refused.load();
    sendPlain(to, RELAY_STATS, &stats, sizeof stats);
}

uint64_t handlePackage(Peer& peer, PTR64 p) {
    switch (package_getType(p)) {
        case RELAY_AUDIO:
            return relayAudio(peer, p);
        case RELAY_STATS:
            sendStats(peer);
            return 0;
        case RELAY_BYE:
            sendPlain(peer, RELAY_BYE, nullptr, 0);
            return 0;
        default:
            return 0;  // not ours to understand
    }
}

// Waits, flushing the outbox meanwhile, until both budgets allow another
// frame. False when the client must go: stopping, or its outbox is stuck.
bool keepWithinBudget(Peer& peer) {
    const uint64_t stallLimit = uint64_t{peer.relay->settings->stallMillis} * 1000;
    for (;;) {
        uint64_t now = budget_clock();
        if (peer.relay->stopping.load()) return false;
        if (outbox_stuck(&peer.out, now, stallLimit)) {
            peer.relay->counts.stalled.fetch_add(1);
            return false;
        }
        uint64_t wait = std::max(budget_wait(&peer.frames, now), budget_wait(&peer.bytes, now));
        if (wait == 0) return true;
        outbox_flush(&peer.out, &socketOf(peer));
        thread_sleep(static_cast<UINT32>(std::min<uint64_t>(wait / 1000 + 1, IDLE_POLL_MS)));
    }
}

// Relays every package that one read produced; false when the client must go.
bool relayQueued(Peer& peer) {
    bool keep = true;
    while (PTR64 p = pproc_nextPackage(peer.proc)) {
        keep = keep && keepWithinBudget(peer);
        if (keep) {
            budget_spend(&peer.frames, 1);
            budget_spend(&peer.bytes, static_cast<double>(handlePackage(peer, p)));
        }
        pproc_freePackage(peer.proc, p);
    }
    return keep;
}

// One read's worth of work; false once the client is gone.
bool serveOnce(Peer& peer, BYTE* chunk) {
    Socket& sock = socketOf(peer);
    bool pending = outbox_pending(&peer.out);
    Readiness ready = tcp_wait(sock, pending, pending ? PENDING_POLL_MS : IDLE_POLL_MS);
    if (ready.writable) outbox_flush(&peer.out, &sock);
    if (!keepWithinBudget(peer)) return false;
    if (!ready.readable) return true;
    INT32 n = sock_receive(handle(&sock), chunk, READ_BYTES);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    pproc_incoming(peer.proc, chunk, static_cast<UINT32>(n));
    return relayQueued(peer);
}

void leave(Peer& peer) {
    Relay& relay = *peer.relay;
    // The client learns at once; the descriptor closes on release, which
    // may follow as soon as the roster lock is released.
    tcp_shutdown(socketOf(peer));
    mutex_wait(relay.roster);
    INT32 at = relay.server->clients.exists(peer.client);
    if (at >= 0) relay.server->clients.removeAt(static_cast<UINT32>(at));
    relay.byId.erase(peer.id);
    relay.gone.push_back(&peer);
    mutex_release(relay.roster);
}

void receive(void* arg) {
    Peer& peer = *static_cast<Peer*>(arg);
    BYTE chunk[READ_BYTES];
    while (serveOnce(peer, chunk)) {
    }
    leave(peer);
}

void release(Peer* peer) {
    if (peer->receiver != 0) {
        thread_join(peer->receiver);
        thread_delete(peer->receiver);
    }
    if (peer->proc != 0) {
        while (PTR64 p = pproc_nextPackage(peer->proc)) pproc_freePackage(peer->proc, p);
        pproc_delete(peer->proc);
    }
    outbox_delete(&peer->out);
    if (peer->client != nullptr) {
        if (peer->client->socketTcp != nullptr) wire_closeSocket(handle(peer->client->socketTcp));
        client_delete(handle(peer->client));
    }
    delete peer;
}

// Everything a client needs before its thread starts; throws std::bad_alloc.
Peer* makePeer(Relay& relay, Socket* sock) {
    Peer* peer = new Peer{};
    peer->relay = &relay;
    peer->client = record<Client>(client_create());
    if (peer->client == nullptr) {
        delete peer;
        throw std::bad_alloc();
    }
    peer->client->socketTcp = sock;
    peer->id = relay.nextId++;
    try {
        outbox_create(&peer->out);
        peer->proc = pproc_create();
        peer->receiver = thread_create(receive, peer);
        if (peer->proc == 0 || peer->receiver == 0) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        peer->client->socketTcp = nullptr;  // the caller still owns the socket
        release(peer);
        throw;
    }
    uint64_t now = budget_clock();
    peer->frames = budget_make(FRAMES_PER_SECOND, FRAME_BURST, now);
    peer->bytes = budget_make(BYTES_PER_SECOND, BYTE_BURST, now);
    return peer;
}

void refuse(Relay& relay, Socket* sock) {
    relay.counts.refused.fetch_add(1);
    tcp_shutdown(*sock);
    wire_closeSocket(handle(sock));
}

void join(Relay& relay, Socket* sock) {
    bool noDelay = !relay.settings->coalesce;
    if (!tcp_setNoDelay(*sock, noDelay) || !tcp_setSendBuffer(*sock, SEND_BUFFER_BYTES) ||
        !tcp_setReceiveBuffer(*sock, RECEIVE_BUFFER_BYTES) || !tcp_setNonBlocking(*sock))
        return refuse(relay, sock);
    Peer* peer = nullptr;
    try {
        peer = makePeer(relay, sock);
    } catch (const std::bad_alloc&) {
        return refuse(relay, sock);
    }
    // Hello first, so that no audio reaches a client that lacks its id.
    sendPlain(*peer, RELAY_HELLO, &peer->id, sizeof peer->id);
    mutex_wait(relay.roster);
    relay.server->clients.append(peer->client);
    relay.byId[peer->id] = peer;
    peer->users.fetch_add(1);  // a client that leaves at once stays until we are done with it
    mutex_release(relay.roster);
    thread_start(peer->receiver);
    if (thread_isRunning(peer->receiver) == 0) {
        relay.counts.refused.fetch_add(1);
        leave(*peer);
    }
    peer->users.fetch_sub(1);
}

void acceptClients(void* arg) {
    Relay& relay = *static_cast<Relay*>(arg);
    for (;;) {
        PTR64 sock = sock_accept(handle(relay.server->socketTcp));
        int failure = errno;
        if (relay.stopping.load()) {
            wire_closeSocket(sock);
            return;
        }
        if (sock == 0 || record<Socket>(sock)->socketHandle == UINT32(-1)) {
            // Out of memory or descriptors: the pending client waits in the
            // backlog until some are free again.
            if (sock != 0) wire_closeSocket(sock);
            if (sock != 0 && failure != EMFILE && failure != ENFILE && failure != ENOMEM &&
                failure != ENOBUFS && failure != ECONNABORTED && failure != EINTR)
                std::fprintf(stderr, "voice-relay server: accept: %s\n", std::strerror(failure));
            thread_sleep(10);
            continue;
        }
        join(relay, record<Socket>(sock));
    }
}

// Releases the clients that left and nobody uses any more. Returns how
// many clients are still on the roster or waiting to be released.
size_t reap(Relay& relay) {
    std::vector<Peer*> ready;
    mutex_wait(relay.roster);
    auto& gone = relay.gone;
    for (size_t i = 0; i < gone.size();) {
        if (gone[i]->users.load() == 0) {
            ready.push_back(gone[i]);
            gone[i] = gone.back();
            gone.pop_back();
        } else {
            ++i;
        }
    }
    size_t left = relay.server->clients.size() + gone.size();
    mutex_release(relay.roster);
    for (Peer* peer : ready) release(peer);
    return left;
}

void shutDownClients(Relay& relay) {
    mutex_wait(relay.roster);
    List<Client*>& clients = relay.server->clients;
    for (UINT32 i = 0; i < clients.size(); ++i) tcp_shutdown(*clients[i]->socketTcp);
    mutex_release(relay.roster);
}

// Ports are picked here because a listening socket cannot tell which port
// the system chose for it. Returns 0 with errno set when none could be had.
UINT16 listenOn(PTR64 sock, const Settings& s) {
    if (s.port != 0) return sock_listen(sock, s.host.c_str(), s.port) == 0 ? s.port : 0;
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> dynamic(49152, 65535);
    for (int attempt = 0; attempt < 64; ++attempt) {
        UINT16 port = static_cast<UINT16>(dynamic(pick));
        errno = 0;
        INT32 rc = sock_listen(sock, s.host.c_str(), port);
        if (rc == 0) return port;
        if (rc != -2 || errno != EADDRINUSE) return 0;
    }
    return 0;
}

// Opens the listening socket; prints why and returns 0 when it cannot.
PTR64 openListener(const Settings& s, UINT16* port) {
    PTR64 listener = sock_create(PROTOCOL_TCP);
    Socket& sock = *record<Socket>(listener);
    errno = 0;
    if (sock.socketHandle == UINT32(-1) || !tcp_setReuseAddress(sock)) {
        std::fprintf(stderr, "voice-relay server: cannot open a socket: %s\n", std::strerror(errno));
    } else if ((*port = listenOn(listener, s)) == 0) {
        const char* why = errno != 0 ? std::strerror(errno) : "the address does not resolve";
        std::fprintf(stderr, "voice-relay server: cannot listen on %s port %u: %s\n", s.host.c_str(), s.port,
                     why);
    } else {
        return listener;
    }
    wire_closeSocket(listener);
    return 0;
}

// Wakes the accepting thread and every receiving thread by shutting their
// sockets down, then releases everything. True when all was released in time.
bool stop(Relay& relay, PTR64 acceptor) {
    relay.stopping.store(true);
    tcp_shutdown(*relay.server->socketTcp);
    thread_join(acceptor);
    thread_delete(acceptor);
    shutDownClients(relay);
    uint64_t deadline = budget_clock() + STOP_WAIT_MICROS;
    while (reap(relay) != 0) {
        if (budget_clock() > deadline) return false;
        thread_sleep(5);
    }
    return true;
}

void printCounts(const Relay& relay) {
    const Counters& c = relay.counts;
    std::printf(
        "voice-relay server stopped: relayed %llu packages, dropped %llu for slow readers, "
        "%llu undecryptable; closed %llu stalled and %llu refused clients\n",
        static_cast<unsigned long long>(c.relayed.load()), static_cast<unsigned long long>(c.dropped.load()),
        static_cast<unsigned long long>(c.undecrypted.load()),
        static_cast<unsigned long long>(c.stalled.load()), static_cast<unsigned long long>(c.refused.load()));
}

}  // namespace

int relayserver_run(const Settings& s) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that vanished shows as a failed send
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    Relay relay;
    relay.settings = &s;
    if (!ciphers_create(s.key, &relay.ciphers)) {
        std::fprintf(stderr, "voice-relay server: the key must be 16, 24 or 32 bytes in hex\n");
        return 2;
    }
    UINT16 port = 0;
    PTR64 listener = openListener(s, &port);
    if (listener == 0) {
        ciphers_delete(relay.ciphers);
        return 2;
    }
    relay.server = record<Server>(server_create());
    relay.server->socketTcp = record<Socket>(listener);
    relay.server->socketUdp = nullptr;
    relay.roster = mutex_create();
    PTR64 acceptor = thread_create(acceptClients, &relay);
    thread_start(acceptor);
    if (thread_isRunning(acceptor) == 0) {
        std::fprintf(stderr, "voice-relay server: cannot start the accepting thread\n");
        std::_Exit(2);
    }
    std::printf("voice-relay server listening on %s port %u\n", s.host.c_str(), port);
    std::fflush(stdout);

    while (signalsSeen.load() == 0) {
        thread_sleep(20);
        reap(relay);
    }
    bool clean = stop(relay, acceptor);
    if (!clean) {
        std::fprintf(stderr, "voice-relay server: clients still held after %llu ms, quitting\n",
                     static_cast<unsigned long long>(STOP_WAIT_MICROS / 1000));
        std::fflush(stdout);
        std::_Exit(1);
    }
    mutex_delete(relay.roster);
    wire_closeSocket(listener);
    server_delete(handle(relay.server));
    ciphers_delete(relay.ciphers);
    printCounts(relay);
    return 0;
}
