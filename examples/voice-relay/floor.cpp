// SPDX-License-Identifier: MIT
// floor.cpp - the floor under the relay's cost per frame: a plain send of
// the same bytes on loopback, measured in the process's own threads.
//
// What a send costs depends on where its reader is. On the sender's own
// core the reader cannot run until the sender stops, and a send costs
// about a third of one whose reader is on another core; which of the two
// the scheduler picks changes from run to run, and so did the unpinned
// back-to-back figure. A reader asleep on another core costs more again,
// since the send pays for waking that core. The relay's clients read on
// other cores, in epoll, and sleep between frames; so beside the two
// unpinned figures the floor pins the reader to a core of its own, waiting
// in epoll as a client does, and measures both ends: frames back to back,
// and each frame sent once the reader has slept long enough for its core
// to go idle (that send alone timed, less the cost of reading the clock).
// A relay sends each frame to another connection, idle since its last
// frame, so the floor also sends each frame to the next of many
// connections in turn, their readers polling as busy clients do.
#include "floor.h"

#include <pthread.h>
#include <sched.h>
#include <serverlib/packageprocessor.h>
#include <serverlib/thread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "tcp.h"
#include "wire.h"

namespace {

struct Drain {
    PTR64 sock;
    UINT32 answerEvery;  // bytes after which the reader answers with one byte; 0: never
    std::atomic<uint64_t> cpuNanos{0};
};

// How long the pinned reader has waited before each timed send: its core
// is idle well before that.
constexpr uint64_t SETTLE_NANOS = 100000;
// Connections a frame goes to in turn: each idle between its frames, as a
// relay's listeners are.
constexpr UINT32 IN_TURN_CONNECTIONS = 1000;

uint64_t nanosOf(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t threadNanos() { return nanosOf(CLOCK_THREAD_CPUTIME_ID); }

void drain(void* arg) {
    Drain& d = *static_cast<Drain*>(arg);
    BYTE chunk[PPROC_ALLOCSIZE];
    uint64_t start = threadNanos();
    UINT32 seen = 0;
    for (INT32 n;
         (n = sock_receive(d.sock, chunk, d.answerEvery != 0 ? d.answerEvery - seen : sizeof chunk)) > 0;) {
        seen += static_cast<UINT32>(n);
        if (d.answerEvery == 0 || seen < d.answerEvery) continue;
        seen = 0;
        if (!wire_sendAll(d.sock, chunk, 1)) break;
    }
    d.cpuNanos.store(threadNanos() - start);
}

// The frame a relayed 160-byte voice package makes: one destination.
UINT32 relayedFrame(BYTE* frame) {
    Ciphers c{};
    PTR64 proc = pproc_create();
    if (proc == 0 || !ciphers_create("000102030405060708090a0b0c0d0e0f", &c)) return 0;
    BYTE audio[160] = {};
    Dest d{1, 0};
    UINT32 length =
        wire_composeAudio(proc, c.encrypt, AudioFields{1, 2, 1, 5}, &d, 1, audio, sizeof audio, frame);
    ciphers_delete(c);
    pproc_delete(proc);
    return length;
}

struct Cost {
    double send;  // microseconds of the sending thread per frame
    double both;  // with the reading thread's
};

// A loopback connection: the sending end and the one accepted for the
// reader; or, for datagrams, two bound datagram sockets, the reader's
// connected to the sender's so that its answers go back there.
struct Loopback {
    PTR64 listener = 0;
    PTR64 sender = 0;
    PTR64 accepted = 0;
    UINT16 readerPort = 0;  // datagrams: where the sender sends them; 0 for a connection
};

constexpr UINT32 LOOPBACK_ADDRESS = 0x7F000001u;  // 127.0.0.1

bool openLoopback(Loopback* l, bool noDelay) {
    l->listener = sock_create(PROTOCOL_TCP);
    l->sender = sock_create(PROTOCOL_TCP);
    bool ok =
        l->listener != 0 && l->sender != 0 && sock_listen(l->listener, "127.0.0.1", 0) == SOCKRESULT_OK &&
        sock_connect(l->sender, "127.0.0.1", tcp_localPort(*record<Socket>(l->listener))) == SOCKRESULT_OK;
    l->accepted = ok ? sock_accept(l->listener) : 0;
    if (l->accepted == 0) return false;
    tcp_setNoDelay(*record<Socket>(l->sender), noDelay);
    tcp_setNoDelay(*record<Socket>(l->accepted), noDelay);
    return true;
}

// A datagram socket bound to a loopback port: a datagram socket refuses
// to listen, having bound first.
bool bindDatagram(PTR64 sock) {
    return sock != 0 && sock_listen(sock, "127.0.0.1", 0) == SOCKRESULT_REFUSED &&
           sock_getLocalPort(sock) != 0;
}

bool openDatagrams(Loopback* l) {
    l->sender = sock_create(PROTOCOL_UDP);
    l->accepted = sock_create(PROTOCOL_UDP);
    if (!bindDatagram(l->sender) || !bindDatagram(l->accepted)) return false;
    l->readerPort = sock_getLocalPort(l->accepted);
    return sock_connect(l->accepted, "127.0.0.1", sock_getLocalPort(l->sender)) == SOCKRESULT_OK;
}

bool sendFrame(const Loopback& l, const BYTE* frame, UINT32 length) {
    if (l.readerPort == 0) return wire_sendAll(l.sender, frame, length);
    return sock_sendTo(l.sender, frame, length, LOOPBACK_ADDRESS, l.readerPort) == static_cast<INT32>(length);
}

// A connection ends when the sender closes it; datagrams have no end, so
// the reader's socket is shut instead, which ends its receive once the
// datagrams already queued are read.
void endSending(const Loopback& l) {
    if (l.readerPort == 0) {
        sock_disconnect(l.sender);
    } else {
        tcp_shutdown(*record<Socket>(l.accepted));
    }
}

bool openLink(Loopback* l, bool datagrams, bool noDelay) {
    return datagrams ? openDatagrams(l) : openLoopback(l, noDelay);
}

void closeLoopback(const Loopback& l) {
    if (l.accepted != 0) wire_closeSocket(l.accepted);
    if (l.sender != 0) sock_delete(l.sender);
    if (l.listener != 0) wire_closeSocket(l.listener);
}

// One connection's worth: back to back, or each frame answered before the next.
bool measure(const BYTE* frame, UINT32 length, UINT32 frames, bool answered, bool datagrams, bool noDelay,
             Cost* cost) {
    Loopback l;
    bool ok = openLink(&l, datagrams, noDelay);
    Drain d{l.accepted, answered ? length : 0};
    PTR64 reader = ok ? thread_create(drain, &d) : 0;
    if (reader != 0) {
        thread_start(reader);
        BYTE answer;
        uint64_t start = threadNanos();
        for (UINT32 i = 0; i < frames && ok; ++i)
            ok = sendFrame(l, frame, length) && (!answered || sock_receive(l.sender, &answer, 1) == 1);
        uint64_t sendNanos = threadNanos() - start;
        endSending(l);
        thread_join(reader);
        thread_delete(reader);
        *cost = Cost{static_cast<double>(sendNanos) / frames / 1000,
                     static_cast<double>(sendNanos + d.cpuNanos.load()) / frames / 1000};
    }
    closeLoopback(l);
    return ok && reader != 0;
}

bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The core this thread runs on and another one it may use; false when it may use only one.
bool twoCores(int* mine, int* other) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    *mine = sched_getcpu();
    if (*mine < 0 || !CPU_ISSET(*mine, &allowed)) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (cpu == *mine || !CPU_ISSET(cpu, &allowed)) continue;
        *other = cpu;
        return true;
    }
    return false;
}

// A reader on a core of its own that waits as a client does: in epoll,
// edge-triggered, reading until the socket is empty.
struct Sleeper {
    PTR64 sock;
    int cpu;
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> waitingSince{0};  // monotonic ns it went to wait; 0 while it reads
    std::atomic<bool> done{false};
};

void sleepInEpoll(void* arg) {
    Sleeper& r = *static_cast<Sleeper*>(arg);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    const Socket& sock = *record<Socket>(r.sock);
    bool open = ep >= 0 && pinTo(r.cpu) && tcp_setNonBlocking(sock) &&
                epoll_ctl(ep, EPOLL_CTL_ADD, tcp_descriptor(sock), &ev) == 0;
    BYTE chunk[PPROC_ALLOCSIZE];
    while (open) {
        r.waitingSince.store(nanosOf(CLOCK_MONOTONIC));
        epoll_event got{};
        if (epoll_wait(ep, &got, 1, -1) < 0 && errno != EINTR) break;
        r.waitingSince.store(0);
        INT32 n;
        while ((n = sock_receive(r.sock, chunk, sizeof chunk)) > 0) r.bytes.fetch_add(static_cast<UINT32>(n));
        open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        // A datagram socket that was shut reads as empty, not ended: its hang-up ends it.
        open = open && (got.events & (EPOLLRDHUP | EPOLLHUP)) == 0;
    }
    if (ep >= 0) close(ep);
    tcp_shutdown(sock);  // a sender still sending, should this reader fail, is reset
    r.done.store(true);
}

// Spins until the reader has read `bytes` and has waited SETTLE_NANOS since.
bool awaitSleep(const Sleeper& r, uint64_t bytes) {
    for (;;) {
        if (r.done.load()) return false;
        uint64_t since = r.waitingSince.load();
        if (r.bytes.load() >= bytes && since != 0 && nanosOf(CLOCK_MONOTONIC) - since >= SETTLE_NANOS)
            return true;
    }
}

struct PinnedCost {
    double streamed;  // microseconds of the sending thread per send, back to back
    double asleep;    // per send to the reader asleep, the send alone
};

// Frames back to back, then each to the reader once it sleeps, both over
// one connection to a reader pinned to another core than the sender's.
bool measurePinned(const BYTE* frame, UINT32 length, UINT32 frames, UINT32 timed, bool datagrams,
                   bool noDelay, PinnedCost* cost) {
    int mine = -1;
    int other = -1;
    cpu_set_t before;
    if (!twoCores(&mine, &other) || pthread_getaffinity_np(pthread_self(), sizeof before, &before) != 0 ||
        !pinTo(mine))
        return false;
    Loopback l;
    bool ok = openLink(&l, datagrams, noDelay);
    Sleeper r{l.accepted, other};
    PTR64 reader = ok ? thread_create(sleepInEpoll, &r) : 0;
    if (reader != 0) {
        thread_start(reader);
        ok = awaitSleep(r, 0);  // the reader is in its wait, not failed
        uint64_t start = threadNanos();
        for (UINT32 i = 0; i < frames && ok; ++i) ok = sendFrame(l, frame, length);
        uint64_t streamedNanos = threadNanos() - start;
        // Datagrams the reader's socket had no room for are gone, so what
        // it has read once it sleeps is the count to add to.
        uint64_t sent = uint64_t{frames} * length;
        if (datagrams) {
            ok = ok && awaitSleep(r, 0);
            sent = r.bytes.load();
        }
        uint64_t sendNanos = 0;
        uint64_t clockNanos = 0;  // one clock read per send, to take off again
        for (UINT32 i = 0; i < timed && ok; ++i) {
            ok = awaitSleep(r, sent);
            uint64_t t0 = threadNanos();
            ok = ok && sendFrame(l, frame, length);
            uint64_t t1 = threadNanos();
            uint64_t t2 = threadNanos();
            sendNanos += t1 - t0;
            clockNanos += t2 - t1;
            sent += length;
        }
        endSending(l);
        thread_join(reader);
        thread_delete(reader);
        *cost = PinnedCost{static_cast<double>(streamedNanos) / frames / 1000,
                           (static_cast<double>(sendNanos) - static_cast<double>(clockNanos)) / timed / 1000};
    }
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    closeLoopback(l);
    return ok && reader != 0;
}

// Readers that poll their share of many connections without sleeping, as
// polling clients do.
struct Crowd {
    std::vector<Loopback> links;
    std::atomic<bool> stop{false};
};

struct CrowdReader {
    Crowd* crowd;
    size_t first, step;
};

void pollCrowd(void* arg) {
    CrowdReader& r = *static_cast<CrowdReader*>(arg);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = r.first; ep >= 0 && i < r.crowd->links.size(); i += r.step) {
        const Socket& sock = *record<Socket>(r.crowd->links[i].accepted);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = i;
        if (!tcp_setNonBlocking(sock) || epoll_ctl(ep, EPOLL_CTL_ADD, tcp_descriptor(sock), &ev) != 0) break;
    }
    BYTE chunk[PPROC_ALLOCSIZE];
    epoll_event got[64];
    while (ep >= 0 && !r.crowd->stop.load()) {
        int n = epoll_wait(ep, got, 64, 0);
        for (int k = 0; k < n; ++k)
            while (sock_receive(r.crowd->links[got[k].data.u64].accepted, chunk, sizeof chunk) > 0) {
            }
    }
    if (ep >= 0) close(ep);
}

// The sending thread's time per send when each frame goes to the next of
// `count` connections in turn, as a relay's frames do, each connection
// idle between its frames; false when the connections cannot be had.
bool measureInTurn(const BYTE* frame, UINT32 length, UINT32 frames, UINT32 count, bool noDelay,
                   double* micros) {
    Crowd crowd;
    crowd.links.resize(count);
    bool ok = true;
    for (Loopback& l : crowd.links) {
        ok = ok && openLoopback(&l, noDelay);
        // Its connection is made: the descriptor goes back at once.
        if (l.listener != 0) wire_closeSocket(l.listener);
        l.listener = 0;
    }
    constexpr size_t READERS = 4;
    CrowdReader readers[READERS];
    PTR64 threads[READERS] = {};
    for (size_t i = 0; i < READERS && ok; ++i) {
        readers[i] = CrowdReader{&crowd, i, READERS};
        threads[i] = thread_create(pollCrowd, &readers[i]);
        ok = threads[i] != 0;
        if (ok) thread_start(threads[i]);
    }
    uint64_t start = threadNanos();
    for (UINT32 i = 0; i < frames && ok; ++i) ok = sendFrame(crowd.links[i % count], frame, length);
    *micros = static_cast<double>(threadNanos() - start) / frames / 1000;
    crowd.stop.store(true);
    for (PTR64 t : threads) {
        if (t == 0) continue;
        thread_join(t);
        thread_delete(t);
    }
    for (const Loopback& l : crowd.links) closeLoopback(l);
    return ok;
}

// The same frame as one datagram to a bound socket: back to back, then to
// a reader pinned to another core, back to back and asleep.
void datagramFloor(const BYTE* frame, UINT32 length, const Settings& s) {
    Cost streamed{};
    if (!measure(frame, length, s.frames, false, true, true, &streamed)) {
        std::printf("voice-relay floor: no datagram sockets on loopback\n");
        return;
    }
    std::printf(
        "voice-relay floor: datagrams of %u bytes on loopback (sock_sendTo), CPU per send: back to back "
        "%.2f us (%.2f us with the reader's)",
        length, streamed.send, streamed.both);
    PinnedCost pinned{};
    if (measurePinned(frame, length, s.frames, s.frames / 20 + 1, true, true, &pinned)) {
        std::printf(
            "; its reader in epoll on another core: back to back %.2f us, each to it asleep %.2f us\n",
            pinned.streamed, pinned.asleep);
    } else {
        std::printf("; no second core for its reader\n");
    }
}

}  // namespace

int floor_run(const Settings& s) {
    BYTE frame[MAX_FRAME];
    UINT32 length = relayedFrame(frame);
    Cost streamed{}, answered{};
    if (length == 0 || !measure(frame, length, s.frames, false, false, !s.coalesce, &streamed) ||
        !measure(frame, length, s.frames / 10 + 1, true, false, !s.coalesce, &answered)) {
        std::fprintf(stderr, "voice-relay floor: cannot make a loopback connection and its reader\n");
        return 2;
    }
    std::printf(
        "voice-relay floor: frames of %u bytes on loopback, CPU per send: back to back %.2f us "
        "(%.2f us with the reader's), each answered before the next %.2f us (%.2f us)",
        length, streamed.send, streamed.both, answered.send, answered.both);
    PinnedCost pinned{};
    if (measurePinned(frame, length, s.frames, s.frames / 20 + 1, false, !s.coalesce, &pinned)) {
        std::printf("; reader in epoll on another core: back to back %.2f us, each to it asleep %.2f us\n",
                    pinned.streamed, pinned.asleep);
    } else {
        std::printf("; no second core for a reader of its own\n");
    }
    // Two descriptors a connection, and a few to spare.
    UINT32 connections = static_cast<UINT32>(
        std::min<unsigned long>(IN_TURN_CONNECTIONS, (tcp_raiseDescriptorLimit() - 64) / 2));
    double inTurn = 0;
    if (measureInTurn(frame, length, s.frames, connections, !s.coalesce, &inTurn)) {
        std::printf("voice-relay floor: frames of %u bytes, each to the next of %u connections in turn, readers "
                    "polling: %.2f us per send\n",
                    length, connections, inTurn);
    } else {
        std::printf("voice-relay floor: cannot open %u connections to send to in turn\n", connections);
    }
    datagramFloor(frame, length, s);
    return 0;
}
