// SPDX-License-Identifier: MIT
// relayserver.cpp - the relay server: starts the workers, accepts clients
// and hands each to a worker, keeps the flood rules at the door, stops.
//
// Connections are dealt to the workers in turn. Before a client is taken
// the server checks its address's share and the descriptors left: when
// they run short it closes the oldest client that has not yet proved the
// key, and refuses the new one only when every client has.
#include "relayserver.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <serverlib/mutex.h>
#include <serverlib/packageprocessor.h>
#include <serverlib/thread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "metrics.h"
#include "relay.h"
#include "tcp.h"

const char* const CLOSURE_NAMES[CLOSURE_KINDS] = {
    "left",     "broken",      "stalled",       "no_key",    "slow_frame", "short_of_descriptors",
    "stopping", "address_cap", "no_descriptor", "no_memory",
};

namespace {

// Per-client budgets: voice needs 50 frames and about 30 kB relayed a
// second, so these leave room for conferences and catch-up bursts.
constexpr double FRAMES_PER_SECOND = 200;
constexpr double FRAME_BURST = 200;
constexpr double BYTES_PER_SECOND = 1e6;
constexpr double BYTE_BURST = 256e3;
constexpr uint64_t STOP_WAIT_MICROS = 900000;
// The system's buffers of a connection, fixed so that they cannot grow for
// a client that does not read or sends faster than its budget (the system
// doubles both).
constexpr int SEND_BUFFER_BYTES = 16384;
constexpr int RECEIVE_BUFFER_BYTES = 32768;
// Descriptors kept back from clients: the listeners, each worker's two, the
// metrics connection, standard streams, and room to accept while the
// clients that make way are being closed.
constexpr UINT32 FIXED_DESCRIPTORS = 16;
constexpr UINT32 RESERVE_DESCRIPTORS = 48;
constexpr size_t TRIM_AFTER_RELEASES = 64;

std::atomic<int> signalsSeen{0};

DirectoryShard& shardOf(Relay& relay, UINT32 id) { return relay.directory[id % DIRECTORY_SHARDS]; }

// A mutex_ handle held for a scope, so that an allocation that throws under
// it does not leave it locked.
struct Locked {
    explicit Locked(PTR64 lock) : lock(lock) { mutex_wait(lock); }
    ~Locked() { mutex_release(lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    PTR64 lock;
};

void onSignal(int) { signalsSeen.fetch_add(1); }

void release(Relay& relay, Peer* peer) {
    if (peer->proc != 0) {
        while (PTR64 p = pproc_nextPackage(peer->proc)) pproc_freePackage(peer->proc, p);
        pproc_delete(peer->proc);
    }
    outbox_delete(&peer->out);
    if (peer->client != nullptr) {
        if (peer->client->socketTcp != nullptr) {
            wire_closeSocket(handle(peer->client->socketTcp));
            relay.open.fetch_sub(1);
        }
        client_delete(handle(peer->client));
    }
    delete peer;
}

// Everything a client needs before its worker takes it; throws std::bad_alloc.
Peer* makePeer(Relay& relay, Socket* sock) {
    Peer* peer = new Peer{};
    peer->relay = &relay;
    peer->address = sock->remoteAddress;
    peer->client = record<Client>(client_create());
    if (peer->client == nullptr) {
        delete peer;
        throw std::bad_alloc();
    }
    peer->client->socketTcp = sock;
    try {
        outbox_create(&peer->out);
        peer->proc = pproc_create();
        if (peer->proc == 0) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        peer->client->socketTcp = nullptr;  // the caller still owns the socket
        release(relay, peer);
        throw;
    }
    uint64_t now = budget_clock();
    peer->joinedMicros = now;
    peer->frames = budget_make(FRAMES_PER_SECOND, FRAME_BURST, now);
    peer->bytes = budget_make(BYTES_PER_SECOND, BYTE_BURST, now);
    return peer;
}

void refuse(Relay& relay, Socket* sock, Closure why) {
    relay.counts.closures[why].fetch_add(1);
    relay_log(relay, "refuse %s port %u: %s", sock->remoteAddress, ntohs(sock->remotePort),
              CLOSURE_NAMES[why]);
    tcp_shutdown(*sock);
    wire_closeSocket(handle(sock));
    relay.open.fetch_sub(1);
}

// Asks the owner of the oldest client that has not proved the key to
// close it. False when every client has proved it.
// The oldest so far is held by a use, so that it stays while the other
// shards are searched.
bool makeWay(Relay& relay) {
    Peer* oldest = nullptr;
    for (DirectoryShard& shard : relay.directory) {
        mutex_wait(shard.lock);
        Peer* older = nullptr;
        for (const auto& entry : shard.byId) {
            Peer* p = entry.second;
            if (p == nullptr || p->proven.load() || p->evict.load()) continue;
            if ((older == nullptr || p->id < older->id) && (oldest == nullptr || p->id < oldest->id))
                older = p;
        }
        if (older != nullptr) older->users.fetch_add(1);
        mutex_release(shard.lock);
        if (older == nullptr) continue;
        if (oldest != nullptr) oldest->users.fetch_sub(1);
        oldest = older;
    }
    if (oldest == nullptr) return false;
    oldest->evict.store(true);
    worker_poke(*oldest);  // the use passes on
    return true;
}

// Counts a connection from `address` and returns KEEP, or the refusal: the
// address has its share already, or there is no memory to count it.
Closure admitAddress(Relay& relay, const char* address) {
    UINT32 cap = relay.settings->perAddress;
    try {
        Locked hold(relay.roster);
        UINT32& n = relay.perAddress[address];
        if (cap != 0 && n >= cap) return REFUSE_ADDRESS_CAP;
        ++n;
        return KEEP;
    } catch (const std::bad_alloc&) {
        return REFUSE_NO_MEMORY;
    }
}

// Room for the peer in the directory, the roster and `gone`, made before
// any of them shows it, so that a client the server has no memory for is
// refused instead of ending the server. Its directory entry stays empty, so
// that nobody takes a use of it, until join fills it. False when there is
// no memory; nothing is left behind then.
bool makeRoom(Relay& relay, Peer& peer) {
    DirectoryShard& shard = shardOf(relay, peer.id);
    try {
        Locked hold(shard.lock);
        shard.byId.emplace(peer.id, nullptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        Locked hold(relay.roster);
        // Every peer on the roster moves to `gone` once (relay_leave).
        relay_roomFor(relay.gone, relay.server->clients.size() + relay.gone.size() + 1);
        relay.server->clients.append(peer.client);
        return true;
    } catch (const std::bad_alloc&) {
        Locked hold(shard.lock);
        shard.byId.erase(peer.id);
        return false;
    }
}

void join(Relay& relay, Socket* sock) {
    if (relay.open.load() > relay.maxOpen && !makeWay(relay)) return refuse(relay, sock, REFUSE_FULL);
    bool noDelay = !relay.settings->coalesce;
    if (!tcp_setNoDelay(*sock, noDelay) || !tcp_setSendBuffer(*sock, SEND_BUFFER_BYTES) ||
        !tcp_setReceiveBuffer(*sock, RECEIVE_BUFFER_BYTES) || !tcp_setNonBlocking(*sock))
        return refuse(relay, sock, REFUSE_NO_MEMORY);
    Closure admitted = admitAddress(relay, sock->remoteAddress);
    if (admitted != KEEP) return refuse(relay, sock, admitted);
    Peer* peer = nullptr;
    try {
        peer = makePeer(relay, sock);
    } catch (const std::bad_alloc&) {
        relay_leaveAddress(relay, sock->remoteAddress);
        return refuse(relay, sock, REFUSE_NO_MEMORY);
    }
    peer->id = relay.nextId++;
    peer->owner = relay.workers[peer->id % relay.workers.size()].get();
    if (!makeRoom(relay, *peer)) {
        peer->client->socketTcp = nullptr;  // refuse closes it
        release(relay, peer);
        relay_leaveAddress(relay, sock->remoteAddress);
        return refuse(relay, sock, REFUSE_NO_MEMORY);
    }
    // Hello first, so that no audio reaches a client that lacks its id.
    BYTE frame[MAX_FRAME];
    UINT32 size = wire_composePlain(peer->proc, RELAY_HELLO, reinterpret_cast<const BYTE*>(&peer->id),
                                    sizeof peer->id, frame);
    outbox_put(&peer->out, sock, 0, frame, size, peer->joinedMicros);
    relay_log(relay, "connect %u from %s port %u", peer->id, sock->remoteAddress, ntohs(sock->remotePort));
    peer->users.fetch_add(1);  // passes to the worker with the poke
    DirectoryShard& shard = shardOf(relay, peer->id);
    mutex_wait(shard.lock);
    shard.byId.find(peer->id)->second = peer;
    mutex_release(shard.lock);
    worker_poke(*peer);
}

bool outOfDescriptors(int failure) { return failure == EMFILE || failure == ENFILE; }

void acceptClients(void* arg) {
    Relay& relay = *static_cast<Relay*>(arg);
    for (;;) {
        PTR64 sock = sock_accept(handle(relay.server->socketTcp));
        int failure = errno;
        if (relay.stopping.load()) {
            if (sock != 0) wire_closeSocket(sock);
            return;
        }
        if (sock == 0 || tcp_descriptor(*record<Socket>(sock)) < 0) {
            // Out of memory or descriptors: the pending client waits in the
            // backlog until some are free again, which closing a client
            // that has not proved the key hastens.
            if (sock != 0) wire_closeSocket(sock);
            if (outOfDescriptors(failure)) makeWay(relay);
            if (sock != 0 && !outOfDescriptors(failure) && failure != ENOMEM && failure != ENOBUFS &&
                failure != ECONNABORTED && failure != EINTR)
                std::fprintf(stderr, "voice-relay server: accept: %s\n", std::strerror(failure));
            thread_sleep(10);
            continue;
        }
        relay.open.fetch_add(1);
        join(relay, record<Socket>(sock));
    }
}

// Releases the clients that left and nobody uses any more. Returns how
// many clients are still on the roster or waiting to be released.
size_t reap(Relay& relay) {
    std::vector<Peer*> ready;
    size_t left = 0;
    {
        Locked hold(relay.roster);
        auto& gone = relay.gone;
        try {
            for (size_t i = 0; i < gone.size();) {
                if (gone[i]->users.load() == 0) {
                    ready.push_back(gone[i]);
                    gone[i] = gone.back();
                    gone.pop_back();
                } else {
                    ++i;
                }
            }
        } catch (const std::bad_alloc&) {
            // The rest wait for a later round, when there may be memory.
        }
        left = relay.server->clients.size() + gone.size();
    }
    for (Peer* peer : ready) release(relay, peer);
    // Freed buffers of many clients stay with the process until handed back.
    if (ready.size() >= TRIM_AFTER_RELEASES) malloc_trim(0);
    return left;
}

// Opens the listening socket; prints why and returns 0 when it cannot.
PTR64 openListener(const Settings& s, UINT16* port) {
    PTR64 listener = sock_create(PROTOCOL_TCP);
    if (listener == 0) {
        std::fprintf(stderr, "voice-relay server: cannot open a socket: out of memory\n");
        return 0;
    }
    const Socket& sock = *record<Socket>(listener);
    errno = 0;
    INT32 rc = SOCKRESULT_OK;
    if (tcp_descriptor(sock) < 0 || !tcp_setReuseAddress(sock)) {
        std::fprintf(stderr, "voice-relay server: cannot open a socket: %s\n", std::strerror(errno));
    } else if ((rc = sock_listen(listener, s.host.c_str(), s.port)) != SOCKRESULT_OK) {
        const char* why = errno != 0 ? std::strerror(errno) : "the address does not resolve";
        std::fprintf(stderr, "voice-relay server: cannot listen on %s port %u: %s\n", s.host.c_str(), s.port,
                     why);
    } else if ((*port = tcp_localPort(sock)) == 0) {
        std::fprintf(stderr, "voice-relay server: cannot tell the port listened on: %s\n",
                     std::strerror(errno));
    } else {
        return listener;
    }
    wire_closeSocket(listener);
    return 0;
}

// Stops accepting, lets every worker close its clients, then releases
// everything. True when all was released in time.
bool stop(Relay& relay, PTR64 acceptor) {
    relay.stopping.store(true);
    tcp_shutdown(*relay.server->socketTcp);
    thread_join(acceptor);
    thread_delete(acceptor);
    for (auto& w : relay.workers) worker_wake(w.get());
    // Until every worker has ended, any of them may still poke another.
    for (auto& w : relay.workers) worker_join(w.get());
    for (auto& w : relay.workers) worker_finish(w.get());
    uint64_t deadline = budget_clock() + STOP_WAIT_MICROS;
    while (reap(relay) != 0) {
        if (budget_clock() > deadline) return false;
        thread_sleep(5);
    }
    return true;
}

void printCounts(const Relay& relay) {
    const Counters& c = relay.counts;
    uint64_t refused = 0;
    for (Closure k : {REFUSE_ADDRESS_CAP, REFUSE_FULL, REFUSE_NO_MEMORY}) refused += c.closures[k].load();
    std::printf(
        "voice-relay server stopped: relayed %llu packages, dropped %llu for slow readers, "
        "%llu undecryptable; closed %llu stalled and %llu refused clients\n",
        static_cast<unsigned long long>(c.relayed.load()), static_cast<unsigned long long>(c.dropped.load()),
        static_cast<unsigned long long>(c.undecrypted.load()),
        static_cast<unsigned long long>(c.closures[CLOSE_STALLED].load()),
        static_cast<unsigned long long>(refused));
    std::printf("voice-relay server closures:");
    for (unsigned k = 0; k < CLOSURE_KINDS; ++k)
        std::printf(" %s %llu", CLOSURE_NAMES[k], static_cast<unsigned long long>(c.closures[k].load()));
    std::printf("\n");
}

bool startWorkers(Relay& relay) {
    for (UINT32 i = 0; i < relay.settings->threads; ++i) {
        relay.workers.push_back(std::make_unique<Worker>());
        if (!worker_start(relay.workers.back().get(), &relay)) return false;
    }
    return true;
}

}  // namespace

void relay_log(const Relay& relay, const char* format, ...) {
    if (relay.settings->quiet) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "voice-relay server: %s\n", line);
}

void relay_leaveAddress(Relay& relay, const std::string& address) {
    mutex_wait(relay.roster);
    auto it = relay.perAddress.find(address);
    if (it != relay.perAddress.end() && --it->second == 0) relay.perAddress.erase(it);
    mutex_release(relay.roster);
}

void relay_leave(Peer& peer, Closure why) {
    Relay& relay = *peer.relay;
    relay.counts.closures[why].fetch_add(1);
    const char* kind = why == CLOSE_LEFT ? "disconnect" : why == CLOSE_STALLED ? "stall" : "close";
    relay_log(relay, "%s %u: %s", kind, peer.id, CLOSURE_NAMES[why]);
    // The client learns at once; the descriptor closes on release.
    tcp_shutdown(*peer.client->socketTcp);
    relay_leaveAddress(relay, peer.address);
    // Out of the directory before it is in `gone`: once there, nobody can
    // take a new use of it.
    DirectoryShard& shard = shardOf(relay, peer.id);
    mutex_wait(shard.lock);
    shard.byId.erase(peer.id);
    mutex_release(shard.lock);
    mutex_wait(relay.roster);
    INT32 at = relay.server->clients.exists(peer.client);
    if (at >= 0) relay.server->clients.removeAt(static_cast<UINT32>(at));
    relay.gone.push_back(&peer);
    mutex_release(relay.roster);
}

Peer* relay_find(Relay& relay, UINT32 id) {
    DirectoryShard& shard = shardOf(relay, id);
    mutex_wait(shard.lock);
    auto it = shard.byId.find(id);
    Peer* peer = it == shard.byId.end() ? nullptr : it->second;
    if (peer != nullptr) peer->users.fetch_add(1);
    mutex_release(shard.lock);
    return peer;
}

UINT32 relay_clients(Relay& relay) {
    mutex_wait(relay.roster);
    UINT32 n = relay.server->clients.size();
    mutex_release(relay.roster);
    return n;
}

int relayserver_run(const Settings& s) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that vanished shows as a failed send
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    Relay relay;
    relay.settings = &s;
    unsigned long limit = tcp_raiseDescriptorLimit();
    UINT32 kept = FIXED_DESCRIPTORS + 2 * s.threads + RESERVE_DESCRIPTORS;
    relay.maxOpen = limit > kept ? static_cast<UINT32>(limit - kept) : 1;
    if (!ciphers_create(s.key, &relay.ciphers)) {
        std::fprintf(stderr, "voice-relay server: the key must be 16, 24 or 32 bytes in hex\n");
        return 2;
    }
    UINT16 port = 0;
    PTR64 listener = openListener(s, &port);
    relay.server = record<Server>(server_create());
    relay.roster = mutex_create();
    bool locks = relay.roster != 0;
    for (DirectoryShard& shard : relay.directory) locks = (shard.lock = mutex_create()) != 0 && locks;
    if (listener == 0 || relay.server == nullptr || !locks) {
        if (listener != 0) std::fprintf(stderr, "voice-relay server: out of memory\n");
        std::_Exit(2);
    }
    relay.server->socketTcp = record<Socket>(listener);
    relay.server->socketUdp = nullptr;
    Metrics* metrics = nullptr;
    if (s.metricsPort != 0 && (metrics = metrics_start(&relay)) == nullptr) std::_Exit(2);
    PTR64 acceptor = thread_create(acceptClients, &relay);
    if (!startWorkers(relay) || acceptor == 0 || (thread_start(acceptor), thread_isRunning(acceptor) == 0)) {
        std::fprintf(stderr, "voice-relay server: cannot start its threads\n");
        std::_Exit(2);
    }
    // Every address served is named at start, so an operator knows what to open or scrape.
    std::printf("voice-relay server listening on %s port %u\n", s.host.c_str(), port);
    if (metrics != nullptr)
        std::printf("voice-relay server metrics on http://%s:%u/metrics\n", s.host.c_str(), s.metricsPort);
    std::fflush(stdout);
    relay_log(relay, "%u threads, up to %u clients (descriptor limit %lu)", s.threads, relay.maxOpen, limit);

    while (signalsSeen.load() == 0) {
        thread_sleep(20);
        reap(relay);
    }
    metrics_stop(metrics);
    bool clean = stop(relay, acceptor);
    if (!clean) {
        std::fprintf(stderr, "voice-relay server: clients still held after %llu ms, quitting\n",
                     static_cast<unsigned long long>(STOP_WAIT_MICROS / 1000));
        std::fflush(stdout);
        std::_Exit(1);
    }
    mutex_delete(relay.roster);
    for (DirectoryShard& shard : relay.directory) mutex_delete(shard.lock);
    wire_closeSocket(listener);
    server_delete(handle(relay.server));
    ciphers_delete(relay.ciphers);
    printCounts(relay);
    return 0;
}
