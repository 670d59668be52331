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
#include <pthread.h>
#include <serverlib/mutex.h>
#include <serverlib/packageprocessor.h>
#include <serverlib/thread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "locked.h"
#include "metrics.h"
#include "relay.h"
#include "roster.h"
#include "tcp.h"
#include "voice.h"
#include "worker.h"

namespace {

constexpr uint64_t STOP_WAIT_MICROS = 900000;
// The system's buffers of a connection, fixed so that they cannot grow for
// a client that does not read or sends faster than its budget (the system
// doubles both).
constexpr int SEND_BUFFER_BYTES = 16384;
constexpr int RECEIVE_BUFFER_BYTES = 32768;
// Bytes a slow reader has no window for yet kept in the system at most: the
// rest waits in its outbox, where fairness among the sources orders it.
constexpr int UNSENT_BYTES = 4096;
// Descriptors kept back from clients: the listeners, each worker's two, the
// metrics connections, standard streams, and room to accept while the
// clients that make way are being closed.
constexpr UINT32 FIXED_DESCRIPTORS = 16;
constexpr UINT32 RESERVE_DESCRIPTORS = 48;
constexpr size_t TRIM_AFTER_RELEASES = 64;
// The main loop's round: it reaps, samples and looks for a stop signal.
constexpr long MAIN_ROUND_MILLIS = 20;
// Main-loop rounds between two readings of the resident memory.
constexpr UINT32 RSS_EVERY_ROUNDS = 25;

void release(Relay& relay, Peer* peer) {
    if (peer->proc != 0) {
        while (PTR64 p = pproc_nextPackage(peer->proc)) pproc_freePackage(peer->proc, p);
        pproc_delete(peer->proc);
    }
    outbox_delete(&peer->out);
    if (peer->budgetLock != 0) mutex_delete(peer->budgetLock);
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
        peer->budgetLock = mutex_create();
        if (peer->proc == 0 || peer->budgetLock == 0) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        peer->client->socketTcp = nullptr;  // the caller still owns the socket
        release(relay, peer);
        throw;
    }
    uint64_t now = budget_clock();
    peer->joinedMicros = now;
    const Settings& s = *relay.settings;
    peer->frames = budget_make(s.framesPerSecond, s.frameBurst, now);
    peer->bytes = budget_make(s.bytesPerSecond, s.byteBurst, now);
    peer->stats = budget_make(s.statsPerSecond, s.statsBurst, now);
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
        Peer* older = nullptr;
        {
            Locked hold(shard.lock);
            shard.byId.forEach([&](UINT32, Peer* p) {
                if (p == nullptr || p->proven.load() || p->evict.load()) return;
                // By the time it joined: ids wrap.
                if ((older == nullptr || p->joinedMicros < older->joinedMicros) &&
                    (oldest == nullptr || p->joinedMicros < oldest->joinedMicros))
                    older = p;
            });
            if (older != nullptr) older->users.fetch_add(1);
        }
        if (older == nullptr) continue;
        if (oldest != nullptr) oldest->users.fetch_sub(1);
        oldest = older;
    }
    if (oldest == nullptr) return false;
    oldest->evict.store(true);
    worker_poke(*oldest);  // the use passes on
    return true;
}

void join(Relay& relay, Socket* sock) {
    if (relay.open.load() > relay.maxOpen && !makeWay(relay)) return refuse(relay, sock, REFUSE_FULL);
    bool noDelay = !relay.settings->coalesce;
    if (!tcp_setNoDelay(*sock, noDelay) || !tcp_setSendBuffer(*sock, SEND_BUFFER_BYTES) ||
        !tcp_setReceiveBuffer(*sock, RECEIVE_BUFFER_BYTES) || !tcp_setUnsentLimit(*sock, UNSENT_BYTES) ||
        !tcp_setNonBlocking(*sock))
        return refuse(relay, sock, REFUSE_NO_MEMORY);
    Closure admitted = roster_admitAddress(relay, sock->remoteAddress);
    if (admitted != KEEP) return refuse(relay, sock, admitted);
    BYTE challenge[RELAY_CHALLENGE_BYTES];
    if (!wire_challenge(challenge)) {
        roster_leaveAddress(relay, sock->remoteAddress);
        return refuse(relay, sock, REFUSE_NO_MEMORY);
    }
    Peer* peer = nullptr;
    try {
        peer = makePeer(relay, sock);
    } catch (const std::bad_alloc&) {
        roster_leaveAddress(relay, sock->remoteAddress);
        return refuse(relay, sock, REFUSE_NO_MEMORY);
    }
    std::memcpy(peer->challenge, challenge, sizeof challenge);
    if (!roster_makeRoom(relay, *peer)) {
        peer->client->socketTcp = nullptr;  // refuse closes it
        release(relay, peer);
        roster_leaveAddress(relay, sock->remoteAddress);
        return refuse(relay, sock, REFUSE_NO_MEMORY);
    }
    peer->owner = relay.workers[peer->id % relay.workers.size()].get();
    RelayHello hello{peer->id, {}};
    std::memcpy(hello.challenge, peer->challenge, sizeof hello.challenge);
    // Hello first, so that no audio reaches a client that lacks its id.
    BYTE frame[MAX_FRAME];
    UINT32 size =
        wire_composePlain(peer->proc, RELAY_HELLO, reinterpret_cast<const BYTE*>(&hello), sizeof hello, frame);
    UINT32 pushedOut = 0;  // nothing waits in a new outbox
    outbox_put(&peer->out, sock, 0, frame, size, peer->joinedMicros, &pushedOut);
    relay_log(relay, "connect %u from %s port %u", peer->id, sock->remoteAddress, ntohs(sock->remotePort));
    peer->users.fetch_add(1);  // passes to the worker with the poke
    roster_show(relay, peer);
    worker_poke(*peer);
}

bool outOfDescriptors(int failure) { return failure == EMFILE || failure == ENFILE; }

void acceptClients(void* arg) {
    Relay& relay = *static_cast<Relay*>(arg);
    for (;;) {
        errno = 0;
        PTR64 sock = sock_accept(handle(relay.server->socketTcp));
        int failure = errno;
        if (relay.stopping.load()) {
            if (sock != 0) wire_closeSocket(sock);
            return;
        }
        if (sock == 0 && failure == 0) {
            // Accepted, but there was no memory for its record: the library closed it.
            relay.counts.closures[REFUSE_NO_MEMORY].fetch_add(1);
            relay_log(relay, "refuse a client: %s", CLOSURE_NAMES[REFUSE_NO_MEMORY]);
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
    size_t left = roster_takeReleasable(relay, &ready);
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
bool stop(Relay& relay, PTR64 acceptor, Voice* voice) {
    relay.stopping.store(true);
    tcp_shutdown(*relay.server->socketTcp);
    thread_join(acceptor);
    thread_delete(acceptor);
    // A datagram thread may relay to any peer, poking its worker: they end
    // before the workers do.
    voice_join(voice);
    for (auto& w : relay.workers) worker_wake(w.get());
    // Until every worker has ended, any of them may still poke another.
    for (auto& w : relay.workers) worker_join(w.get());
    for (auto& w : relay.workers) worker_finish(w.get());
    // The workers send by datagram too, so the socket goes after them.
    voice_stop(voice);
    uint64_t deadline = budget_clock() + STOP_WAIT_MICROS;
    while (reap(relay) != 0) {
        if (budget_clock() > deadline) return false;
        thread_sleep(5);
    }
    return true;
}

uint64_t residentKb() {
    long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%*d %ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// The process's figures that stats answers carry, taken here once a round
// instead of once an answer.
void sampleUsage(Relay& relay, UINT32 round) {
    timespec cpu{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0)
        relay.counts.cpuMicros.store(static_cast<uint64_t>(cpu.tv_sec) * 1000000 +
                                         static_cast<uint64_t>(cpu.tv_nsec) / 1000,
                                     std::memory_order_relaxed);
    if (round % RSS_EVERY_ROUNDS == 0) relay.counts.rssKb.store(residentKb(), std::memory_order_relaxed);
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

int relayserver_run(const Settings& s) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that vanished shows as a failed send
    // The stop signals stay blocked, in every thread (the threads started
    // below inherit the mask), and the main loop waits for them: no handler
    // runs, so none can be held back in a thread blocked in accept or epoll.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    Relay relay;
    relay.settings = &s;
    unsigned long limit = tcp_raiseDescriptorLimit();
    UINT32 kept = FIXED_DESCRIPTORS + 2 * s.threads + RESERVE_DESCRIPTORS +
                  (s.metrics ? static_cast<UINT32>(METRICS_REQUESTS) : 0);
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
    if (s.metrics && (metrics = metrics_start(&relay)) == nullptr) std::_Exit(2);
    // Datagram threads past the first wait until datagrams back up, so they cost nothing idle; a
    // quarter of the relaying threads (15 cores: 3) kept up with 200,000 frames a second to
    // sleeping clients.
    UINT32 udpThreads = s.udpThreads != 0 ? s.udpThreads : std::max(2u, s.threads / 4);
    Voice* voice = voice_start(relay, s.udpPortGiven ? s.udpPort : s.port, udpThreads);
    if (voice == nullptr) std::_Exit(2);
    relay.server->socketUdp = record<Socket>(relay.voice);
    PTR64 acceptor = thread_create(acceptClients, &relay);
    if (!startWorkers(relay) || acceptor == 0 || (thread_start(acceptor), thread_isRunning(acceptor) == 0)) {
        std::fprintf(stderr, "voice-relay server: cannot start its threads\n");
        std::_Exit(2);
    }
    // Every address served is named at start, so an operator knows what to open or scrape.
    std::printf("voice-relay server listening on %s port %u\n", s.host.c_str(), port);
    std::printf("voice-relay server takes voice datagrams on port %u\n", relay.voicePort);
    if (metrics != nullptr)
        std::printf("voice-relay server metrics on http://%s:%u/metrics\n", s.metricsHost.c_str(),
                    metrics_port(metrics));
    std::fflush(stdout);
    relay_log(relay, "%u threads, up to %u clients (descriptor limit %lu)", s.threads, relay.maxOpen, limit);

    const timespec tick{0, MAIN_ROUND_MILLIS * 1000000L};
    for (UINT32 round = 0;; ++round) {
        sampleUsage(relay, round);
        if (sigtimedwait(&stops, nullptr, &tick) > 0) break;
        reap(relay);
    }
    metrics_stop(metrics);
    bool clean = stop(relay, acceptor, voice);
    if (!clean) {
        std::fprintf(stderr, "voice-relay server: clients still held after %llu ms, quitting\n",
                     static_cast<unsigned long long>(STOP_WAIT_MICROS / 1000));
        std::fflush(stdout);
        std::_Exit(1);
    }
    mutex_delete(relay.roster);
    for (DirectoryShard& shard : relay.directory) mutex_delete(shard.lock);
    wire_closeSocket(listener);
    relay.server->socketUdp = nullptr;  // closed with the datagram threads
    server_delete(handle(relay.server));
    ciphers_delete(relay.ciphers);
    printCounts(relay);
    return 0;
}
