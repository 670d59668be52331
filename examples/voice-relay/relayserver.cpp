// relayserver.cpp - the relay server.
//
// One receiving thread per connection feeds that connection's processor
// and hands each complete package to the thread pool. A task decrypts the
// package, composes one package per connected destination and sends it
// under the destination's send lock. A connection that ends leaves the
// roster at once; the main thread releases its records once no task uses
// them any more.
#include "relayserver.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "packageprocessor.h"
#include "server.h"
#include "threadpool.h"
#include "wire.h"

namespace {


std::atomic<int> signalsSeen{0};

void onSignal(int) { signalsSeen.fetch_add(1); }

struct Relay;

// The host's side of one connection, beside its Client record.
struct Peer {
    Relay* relay;
    Client* client;
    UINT32 id;
    PTR64 proc;      // cuts this connection's frames; lends packages to its tasks
    PTR64 sendLock;  // one frame at a time to this client
    PTR64 receiver;
    // Tasks that hold a package of `proc` or send to this client. Raised by
    // the receiving thread, or by others under the roster lock, so it only
    // falls once the peer has left the roster and its receiver has ended.
    std::atomic<UINT32> users{0};
};

struct Relay {
    Server* server;
    PTR64 roster;  // guards server->clients, peers and gone
    std::unordered_map<UINT32, Peer*> peers;
    std::vector<Peer*> gone;  // left the roster, records not yet released
    PTR64 pool;
    Ciphers ciphers;
    UINT32 nextId = 1;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> relayed{0};
};

struct Job {
    Peer* source;
    PTR64 package;
};

void sendFrame(Peer& to, const BYTE* frame, UINT32 length, bool audio) {
    if (length == 0) return;
    mutex_wait(to.sendLock);
    bool sent = wire_sendAll(handle(to.client->socketTcp), frame, length);
    mutex_release(to.sendLock);
    if (sent && audio) to.relay->relayed.fetch_add(1);
}

void sendPlain(Peer& to, UINT32 type, const void* payload, UINT32 length) {
    BYTE frame[MAX_FRAME];
    sendFrame(to, frame, wire_composePlain(to.proc, type, static_cast<const BYTE*>(payload), length, frame),
              false);
}

Peer* acquire(Relay& relay, UINT32 id) {
    mutex_wait(relay.roster);
    auto it = relay.peers.find(id);
    Peer* peer = it == relay.peers.end() ? nullptr : it->second;
    if (peer != nullptr) peer->users.fetch_add(1);
    mutex_release(relay.roster);
    return peer;
}

void relayAudio(Peer& source, PTR64 p) {
    Relay& relay = *source.relay;
    if (!wire_decrypt(p, relay.ciphers.decrypt)) return;
    UINT32 count = package_getAudioDestCount(p);
    if (package_getLength(p) < sizeof(AudioPackage) + sizeof(Dest) * count) return;
    BYTE audio[MAX_PAYLOAD];
    UINT32 length = package_getAudioData(p, audio);
    // The source is the connection it came from, whatever the package says.
    AudioFields f{package_getAudioRunNumber(p), source.id, package_getAudioCodec(p),
                  package_getAudioQuality(p)};
    for (UINT32 i = 0; i < count; ++i) {
        Dest d{package_getAudioDest(p, i), static_cast<UINT8>(package_getAudioDestType(p, i))};
        if (d.id == source.id) continue;
        Peer* to = acquire(relay, d.id);
        if (to == nullptr) continue;
        BYTE frame[MAX_FRAME];
        sendFrame(*to, frame,
                  wire_composeAudio(source.proc, relay.ciphers.encrypt, f, &d, 1, audio, length, frame),
                  true);
        to->users.fetch_sub(1);
    }
}

void sendStats(Peer& to) {
    Relay& relay = *to.relay;
    ServerStats stats{};
    mutex_wait(relay.roster);
    stats.clients = relay.server->clients.size();
    mutex_release(relay.roster);
    stats.relayed = relay.relayed.load();
    stats.cpuMicros = static_cast<uint64_t>(std::clock()) * 1000000 / CLOCKS_PER_SEC;
    sendPlain(to, RELAY_STATS, &stats, sizeof stats);
}

void runJob(void* arg) {
    std::unique_ptr<Job> job(static_cast<Job*>(arg));
    Peer& source = *job->source;
    switch (package_getType(job->package)) {
        case RELAY_AUDIO:
            // Once the clients are asked to close, nobody listens any more.
            if (!source.relay->stopping.load()) relayAudio(source, job->package);
            break;
        case RELAY_STATS:
            sendStats(source);
            break;
        case RELAY_BYE:
            sendPlain(source, RELAY_BYE, nullptr, 0);
            break;
        default:
            break;  // not ours to understand
    }
    pproc_freePackage(source.proc, job->package);
    job.reset();
    source.users.fetch_sub(1);
}

void dispatch(Peer& source, PTR64 package) {
    source.users.fetch_add(1);
    Job* job = new Job{&source, package};
    // All task slots taken: wait for one rather than drop the package.
    while (threadpool_queue(source.relay->pool, runJob, job) < 0)
        thread_sleep(1);
}

void leave(Peer& peer) {
    Relay& relay = *peer.relay;
    mutex_wait(relay.roster);
    INT32 at = relay.server->clients.exists(peer.client);
    if (at >= 0) relay.server->clients.removeAt(static_cast<UINT32>(at));
    relay.peers.erase(peer.id);
    relay.gone.push_back(&peer);
    mutex_release(relay.roster);
}

void receive(void* arg) {
    Peer& peer = *static_cast<Peer*>(arg);
    PTR64 sock = handle(peer.client->socketTcp);
    std::vector<BYTE> chunk(PPROC_ALLOCSIZE);
    for (;;) {
        INT32 n = sock_receive(sock, chunk.data(), static_cast<UINT32>(chunk.size()));
        if (n <= 0) break;
        pproc_incoming(peer.proc, chunk.data(), static_cast<UINT32>(n));
        while (PTR64 p = pproc_nextPackage(peer.proc)) dispatch(peer, p);
    }
    leave(peer);
}

void join(Relay& relay, Socket* sock) {
    Peer* peer = new Peer;
    peer->relay = &relay;
    peer->client = record<Client>(client_create());
    peer->client->socketTcp = sock;
    peer->id = relay.nextId++;
    peer->proc = pproc_create();
    peer->sendLock = mutex_create();
    peer->receiver = thread_create(receive, peer);
    // Hello first, so that no audio reaches a client that lacks its id.
    sendPlain(*peer, RELAY_HELLO, &peer->id, sizeof peer->id);
    mutex_wait(relay.roster);
    relay.server->clients.append(peer->client);
    relay.peers[peer->id] = peer;
    mutex_release(relay.roster);
    thread_start(peer->receiver);
}

void acceptClients(void* arg) {
    Relay& relay = *static_cast<Relay*>(arg);
    for (;;) {
        PTR64 sock = sock_accept(handle(relay.server->socketTcp));
        if (relay.stopping.load()) {
            wire_closeSocket(sock);
            return;
        }
        if (sock == 0 || record<Socket>(sock)->socketHandle == UINT32(-1)) {
            // Out of memory or descriptors: give the system a moment.
            if (sock != 0) wire_closeSocket(sock);
            thread_sleep(10);
            continue;
        }
        join(relay, record<Socket>(sock));
    }
}

void release(Peer* peer) {
    thread_join(peer->receiver);
    thread_delete(peer->receiver);
    while (peer->users.load() != 0) thread_sleep(1);
    pproc_delete(peer->proc);
    mutex_delete(peer->sendLock);
    wire_closeSocket(handle(peer->client->socketTcp));
    client_delete(handle(peer->client));
    delete peer;
}

// Returns whether the roster is empty.
bool reap(Relay& relay) {
    std::vector<Peer*> done;
    mutex_wait(relay.roster);
    done.swap(relay.gone);
    bool empty = relay.peers.empty();
    mutex_release(relay.roster);
    for (Peer* peer : done) release(peer);
    return empty;
}

void sayByeToAll(Relay& relay) {
    std::vector<Peer*> all;
    mutex_wait(relay.roster);
    for (auto& entry : relay.peers) {
        entry.second->users.fetch_add(1);
        all.push_back(entry.second);
    }
    mutex_release(relay.roster);
    for (Peer* peer : all) {
        sendPlain(*peer, RELAY_BYE, nullptr, 0);
        peer->users.fetch_sub(1);
    }
}

// Ports are picked here because a listening socket cannot tell which port
// the system chose for it.
UINT16 listenOn(PTR64 sock, const Settings& s) {
    if (s.port != 0) return sock_listen(sock, s.host.c_str(), s.port) == 0 ? s.port : 0;
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> dynamic(49152, 65535);
    for (int attempt = 0; attempt < 64; ++attempt) {
        UINT16 port = static_cast<UINT16>(dynamic(pick));
        INT32 rc = sock_listen(sock, s.host.c_str(), port);
        if (rc == 0) return port;
        if (rc != -2) return 0;
    }
    return 0;
}

// Unblocks the accepting thread by connecting to ourselves.
void stopAccepting(Relay& relay, PTR64 acceptor, const Settings& s, UINT16 port) {
    relay.stopping.store(true);
    PTR64 wake = sock_create(PROTOCOL_TCP);
    const char* host = s.host == "0.0.0.0" ? "127.0.0.1" : s.host.c_str();
    if (sock_connect(wake, host, port) != 0) {
        std::fprintf(stderr, "voice-relay server: cannot reach its own port to stop accepting\n");
        std::_Exit(1);
    }
    thread_join(acceptor);
    thread_delete(acceptor);
    wire_closeSocket(wake);
}

void waitForSignal(Relay& relay) {
    while (signalsSeen.load() == 0) {
        thread_sleep(100);
        reap(relay);
    }
}

void waitForClientsToLeave(Relay& relay) {
    while (!reap(relay)) {
        if (signalsSeen.load() > 1) {
            std::fprintf(stderr, "voice-relay server: second signal, quitting with clients connected\n");
            std::_Exit(1);
        }
        thread_sleep(20);
    }
}

}  // namespace

int relayserver_run(const Settings& s) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that vanished shows as a failed send
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    Relay relay;
    if (!ciphers_create(s.key, &relay.ciphers)) {
        std::fprintf(stderr, "voice-relay server: the key must be 16, 24 or 32 bytes in hex\n");
        return 2;
    }
    relay.server = record<Server>(server_create());
    relay.server->socketUdp = nullptr;
    PTR64 listener = sock_create(PROTOCOL_TCP);
    relay.server->socketTcp = record<Socket>(listener);
    UINT16 port = listenOn(listener, s);
    if (port == 0) {
        std::fprintf(stderr, "voice-relay server: cannot listen on %s port %u\n", s.host.c_str(), s.port);
        wire_closeSocket(listener);
        server_delete(handle(relay.server));
        ciphers_delete(relay.ciphers);
        return 2;
    }
    relay.roster = mutex_create();
    relay.pool = threadpool_create(s.workers);
    PTR64 acceptor = thread_create(acceptClients, &relay);
    thread_start(acceptor);
    std::printf("voice-relay server listening on %s port %u\n", s.host.c_str(), port);
    std::fflush(stdout);

    waitForSignal(relay);
    stopAccepting(relay, acceptor, s, port);
    sayByeToAll(relay);
    waitForClientsToLeave(relay);

    threadpool_delete(relay.pool);
    mutex_delete(relay.roster);
    wire_closeSocket(listener);
    server_delete(handle(relay.server));
    ciphers_delete(relay.ciphers);
    std::printf("voice-relay server stopped after relaying %llu packages\n",
                static_cast<unsigned long long>(relay.relayed.load()));
    return 0;
}
