// SPDX-License-Identifier: MIT
// worker.cpp - a relaying thread: waits on the sockets of the peers it
// owns with epoll, relays their packages and keeps their deadlines.
//
// Sockets are registered edge-triggered for reading and writing, so an
// idle connection costs nothing until bytes arrive or its send buffer has
// room again after a send was refused. Only peers with a deadline (not yet
// keyed, a frame open, over budget, a full outbox) make the wait time out.
#include "worker.h"

#include <serverlib/mutex.h>
#include <serverlib/packageprocessor.h>
#include <serverlib/socket.h>
#include <serverlib/thread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "locked.h"
#include "relay.h"
#include "roster.h"
#include "tcp.h"

namespace {

// A small read keeps the packages one read can make few: 341 at most.
constexpr UINT32 READ_BYTES = 1024;
constexpr int EVENTS_PER_WAIT = 256;
// Frames one peer's packages may make in one turn: a package of the
// widest fan-out, so that one peer's backlog holds the others up for little.
constexpr UINT32 TURN_FRAMES = RELAY_MAX_DESTS;
// Deadlines acted on between two looks at the sockets' events.
constexpr size_t DUE_PER_PASS = 4;

uint64_t millisToMicros(UINT32 ms) { return uint64_t{ms} * 1000; }

Socket& socketOf(const Peer& p) { return *p.client->socketTcp; }

void watch(Worker& w, Peer& p) {
    if (p.timedAt != SIZE_MAX) return;
    p.timedAt = w.timed.size();
    w.timed.push_back(&p);
}

void unwatch(Worker& w, Peer& p) {
    if (p.timedAt == SIZE_MAX) return;
    Peer* last = w.timed.back();
    w.timed[p.timedAt] = last;
    last->timedAt = p.timedAt;
    w.timed.pop_back();
    p.timedAt = SIZE_MAX;
}

void drop(Worker& w, Peer& p, Closure why) {
    unwatch(w, p);
    epoll_ctl(w.epoll, EPOLL_CTL_DEL, tcp_descriptor(socketOf(p)), nullptr);
    Peer* last = w.owned.back();
    w.owned[p.ownedAt] = last;
    last->ownedAt = p.ownedAt;
    w.owned.pop_back();
    p.closed = true;
    roster_leave(p, why);
}

void countLatency(Counters& c, uint64_t micros) {
    size_t bucket = 0;
    while (bucket < LATENCY_BUCKETS - 1 && micros > LATENCY_BOUNDS[bucket]) ++bucket;
    c.latency[bucket].fetch_add(1, std::memory_order_relaxed);
    c.latencyMicros.fetch_add(micros, std::memory_order_relaxed);
}

// Puts a frame in `to`'s outbox; a full outbox gets its owner's attention.
// Consumes the caller's use of `to`. Frames of others that made room for
// it are added to `*pushedOut`.
bool deliver(Peer& to, UINT32 source, const BYTE* frame, UINT32 length, uint64_t nowMicros, UINT32* pushedOut) {
    Put put = length == 0 ? Put::DROPPED
                          : outbox_put(&to.out, &socketOf(to), source, frame, length, nowMicros, pushedOut);
    if (put == Put::NOW_FULL) {
        worker_poke(to);
    } else {
        to.users.fetch_sub(1);
    }
    return put == Put::SENT;
}

void sendPlain(Peer& to, UINT32 type, const void* payload, UINT32 length) {
    BYTE frame[MAX_FRAME];
    UINT32 size = wire_composePlain(to.proc, type, static_cast<const BYTE*>(payload), length, frame);
    to.users.fetch_add(1);
    UINT32 pushedOut = 0;
    deliver(to, 0, frame, size, budget_clock(), &pushedOut);
    if (pushedOut != 0) to.relay->counts.dropped.fetch_add(pushedOut, std::memory_order_relaxed);
}

// A relayed frame goes by datagram once the destination's address is
// known; consumes the caller's use of `to` as deliver does.
bool deliverAudio(Peer& to, UINT32 source, const BYTE* frame, UINT32 length, uint64_t nowMicros,
                  UINT32* pushedOut) {
    uint64_t at = to.datagramTo.load(std::memory_order_relaxed);
    if (at == 0 || length == 0) return deliver(to, source, frame, length, nowMicros, pushedOut);
    Relay& relay = *to.relay;
    to.users.fetch_sub(1);
    bool sent = sock_sendTo(relay.voice, frame, length, static_cast<UINT32>(at >> 16), static_cast<UINT16>(at)) ==
                static_cast<INT32>(length);
    if (sent) relay.counts.voiceOut.fetch_add(1, std::memory_order_relaxed);
    return sent;
}

}  // namespace

Cost worker_relayAudio(Peer& source, PTR64 proc, PTR64 p, uint64_t readMicros) {
    Relay& relay = *source.relay;
    if (package_getLength(p) < sizeof(AudioPackage) + sizeof(Dest) * package_getAudioDestCount(p))
        return Cost{0, 0};
    UINT32 ids[RELAY_MAX_DESTS];
    UINT32 count = wire_destinations(p, source.id, ids, RELAY_MAX_DESTS);
    BYTE audio[MAX_PAYLOAD];
    UINT32 length = package_getAudioData(p, audio);
    // The source is the connection it came from, whatever the package says.
    AudioFields f{package_getAudioRunNumber(p), source.id, package_getAudioCodec(p),
                  package_getAudioQuality(p)};
    Cost cost{0, 0};
    UINT32 relayed = 0;
    UINT32 dropped = 0;
    // One time for the outboxes' stuck clocks, which count milliseconds.
    uint64_t now = budget_clock();
    for (UINT32 i = 0; i < count; ++i) {
        Peer* to = roster_find(relay, ids[i]);
        if (to == nullptr) continue;
        Dest d{ids[i], 0};
        BYTE frame[MAX_FRAME];
        UINT32 size = wire_composeAudio(proc, relay.ciphers.encrypt, f, &d, 1, audio, length, frame);
        ++cost.frames;
        cost.bytes += size;
        if (deliverAudio(*to, source.id, frame, size, now, &dropped)) {
            ++relayed;
        } else if (size != 0) {
            ++dropped;
        }
    }
    // Once per package, not per frame: every worker adds to these.
    if (relayed != 0) relay.counts.relayed.fetch_add(relayed, std::memory_order_relaxed);
    if (dropped != 0) relay.counts.dropped.fetch_add(dropped, std::memory_order_relaxed);
    if (count != 0) countLatency(relay.counts, budget_clock() - readMicros);
    return cost;
}

namespace {

// From the figures the server keeps, so that an answer costs no system call.
void sendStats(Peer& to) {
    Relay& relay = *to.relay;
    const Counters& c = relay.counts;
    ServerStats stats{};
    stats.clients = relay.counts.clients.load(std::memory_order_relaxed);
    stats.relayed = c.relayed.load();
    stats.cpuMicros = c.cpuMicros.load(std::memory_order_relaxed);
    stats.undecrypted = c.undecrypted.load();
    stats.dropped = c.dropped.load();
    stats.stalled = c.closures[CLOSE_STALLED].load();
    for (Closure k : {REFUSE_ADDRESS_CAP, REFUSE_FULL, REFUSE_NO_MEMORY})
        stats.refused += c.closures[k].load();
    for (Closure k : {CLOSE_BROKEN, CLOSE_STALLED, CLOSE_NO_KEY, CLOSE_SLOW_FRAME, CLOSE_SHORT})
        stats.closed += c.closures[k].load();
    stats.rssKb = c.rssKb.load(std::memory_order_relaxed);
    sendPlain(to, RELAY_STATS, &stats, sizeof stats);
}

// A proven client that asks may send its voice by datagram with a token
// of its own, which goes to it encrypted; it is asked once, and without a
// token the client stays on TCP.
void offerVoice(Peer& peer) {
    Relay& relay = *peer.relay;
    if (relay.voice == 0 || peer.token.load() != 0 || !roster_giveToken(relay, peer)) return;
    RelayVoiceOffer offer{peer.token.load(), relay.voicePort};
    BYTE frame[MAX_FRAME];
    UINT32 size = wire_composeSealed(peer.proc, relay.ciphers.encrypt, RELAY_VOICE, &offer, sizeof offer, frame);
    peer.users.fetch_add(1);
    UINT32 pushedOut = 0;
    deliver(peer, 0, frame, size, budget_clock(), &pushedOut);
}

// A client's first package must prove the key; it is then told so.
Closure takeProof(Peer& peer, PTR64 p) {
    if (!wire_proves(p, peer.relay->ciphers.decrypt, peer.challenge)) return CLOSE_NO_KEY;
    peer.proven.store(true, std::memory_order_relaxed);
    sendPlain(peer, RELAY_PROOF, nullptr, 0);
    return KEEP;
}

Cost handlePackage(Peer& peer, PTR64 p) {
    switch (package_getType(p)) {
        case RELAY_AUDIO:
            if (!wire_decrypt(p, peer.relay->ciphers.decrypt)) {
                peer.relay->counts.undecrypted.fetch_add(1, std::memory_order_relaxed);
                return Cost{0, 0};
            }
            return worker_relayAudio(peer, peer.proc, p, peer.readMicros);
        case RELAY_STATS:
            if (budget_wait(&peer.stats, budget_clock()) == 0) {
                budget_spend(&peer.stats, 1);
                sendStats(peer);
            }
            return Cost{0, 0};
        case RELAY_BYE:
            sendPlain(peer, RELAY_BYE, nullptr, 0);
            return Cost{0, 0};
        case RELAY_VOICE:
            offerVoice(peer);
            return Cost{0, 0};
        default:
            return Cost{0, 0};  // not ours to understand
    }
}

// Relays what is queued and reads more while both budgets allow, and for
// one turn: past TURN_FRAMES it yields to the worker's other peers and goes
// on once they have had theirs. Returns KEEP, or why the connection must close.
Closure serve(Worker& w, Peer& p, BYTE* chunk) {
    UINT32 turn = 0;
    for (;;) {
        uint64_t now = budget_clock();
        uint64_t wait = 0;
        {
            Locked hold(p.budgetLock);
            wait = std::max(budget_wait(&p.frames, now), budget_wait(&p.bytes, now));
        }
        if (wait != 0) {
            p.resumeMicros = now + wait;
            watch(w, p);
            return KEEP;
        }
        if (PTR64 pkg = pproc_nextPackage(p.proc)) {
            Closure why = KEEP;
            Cost cost{0, 0};
            if (!p.proven.load(std::memory_order_relaxed)) {
                why = takeProof(p, pkg);
            } else {
                cost = handlePackage(p, pkg);
            }
            // A package costs one frame however few it makes; one that fans out, each it makes.
            {
                Locked hold(p.budgetLock);
                budget_spend(&p.frames, std::max<double>(1, cost.frames));
                budget_spend(&p.bytes, static_cast<double>(cost.bytes));
            }
            pproc_freePackage(p.proc, pkg);
            if (why != KEEP) return why;
            turn += std::max<UINT32>(1, cost.frames);
            if (turn >= TURN_FRAMES) {
                p.resumeMicros = now;
                watch(w, p);
                return KEEP;
            }
            continue;
        }
        if (!p.readable) return KEEP;
        INT32 n = sock_receive(handle(&socketOf(p)), chunk, READ_BYTES);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            p.readable = false;
            return KEEP;
        }
        if (n <= 0) return n == 0 ? CLOSE_LEFT : CLOSE_BROKEN;
        // A short read emptied the socket, and whatever comes later raises
        // a new edge; only a hang-up is read on to the end of the stream.
        if (static_cast<UINT32>(n) < READ_BYTES && !p.hungUp) p.readable = false;
        p.readMicros = now;
        framecut_feed(&p.cut, chunk, static_cast<UINT32>(n), now);
        if (p.cut.openSinceMicros != 0) watch(w, p);
        pproc_incoming(p.proc, chunk, static_cast<UINT32>(n));
    }
}

void serveOrDrop(Worker& w, Peer& p, BYTE* chunk) {
    Closure why = serve(w, p, chunk);
    if (why != KEEP) drop(w, p, why);
}

// The earliest deadline of a peer, 0 when it has none.
uint64_t dueOf(const Settings& s, Peer& p) {
    uint64_t due = UINT64_MAX;
    if (!p.proven.load(std::memory_order_relaxed)) due = p.joinedMicros + millisToMicros(s.keyMillis);
    if (p.cut.openSinceMicros != 0)
        due = std::min(due, p.cut.openSinceMicros + millisToMicros(s.frameMillis));
    if (p.resumeMicros != 0) due = std::min(due, p.resumeMicros);
    uint64_t stuck = outbox_stuckSince(&p.out);
    if (stuck != 0) due = std::min(due, stuck + millisToMicros(s.stallMillis) + 1);
    return due == UINT64_MAX ? 0 : due;
}

void act(Worker& w, Peer& p, uint64_t now, BYTE* chunk) {
    const Settings& s = *w.relay->settings;
    if (!p.proven.load(std::memory_order_relaxed) && now >= p.joinedMicros + millisToMicros(s.keyMillis))
        return drop(w, p, CLOSE_NO_KEY);
    if (p.cut.openSinceMicros != 0 && now >= p.cut.openSinceMicros + millisToMicros(s.frameMillis))
        return drop(w, p, CLOSE_SLOW_FRAME);
    if (outbox_stuck(&p.out, now, millisToMicros(s.stallMillis))) return drop(w, p, CLOSE_STALLED);
    if (p.resumeMicros != 0 && now >= p.resumeMicros) {
        p.resumeMicros = 0;
        serveOrDrop(w, p, chunk);
    }
}

// Acts on a few of the deadlines that have come, taking turns among them,
// so that the sockets' events are seen between (a peer that yielded its
// turn is due again at once); returns the wait until the next deadline in
// milliseconds, 0 when some are due already, -1 when there is none.
int keepDeadlines(Worker& w, BYTE* chunk) {
    const Settings& s = *w.relay->settings;
    uint64_t now = budget_clock();
    uint64_t next = UINT64_MAX;
    w.due.clear();
    for (size_t i = w.timed.size(); i-- > 0;) {
        Peer* p = w.timed[i];
        uint64_t due = dueOf(s, *p);
        if (due == 0) {
            unwatch(w, *p);
        } else if (due <= now) {
            w.due.push_back(p);
        } else {
            next = std::min(next, due);
        }
    }
    if (w.due.empty())
        return next == UINT64_MAX ? -1
                                  : static_cast<int>(std::min<uint64_t>((next - now + 999) / 1000, INT_MAX));
    size_t acts = std::min(w.due.size(), DUE_PER_PASS);
    size_t from = w.dueTurn % w.due.size();
    for (size_t k = 0; k < acts; ++k) act(w, *w.due[(from + k) % w.due.size()], now, chunk);
    w.dueTurn += acts;
    return 0;
}

void adopt(Worker& w, Peer& p) {
    p.registered = true;
    // The timed peers are owned ones and the due ones timed: with room for
    // every owned peer in all three, no later step needs memory, and a
    // client there is none for is closed instead of ending the server.
    try {
        for (std::vector<Peer*>* v : {&w.owned, &w.timed, &w.due}) relay_roomFor(*v, w.owned.size() + 1);
    } catch (const std::bad_alloc&) {
        p.closed = true;
        return roster_leave(p, REFUSE_NO_MEMORY);
    }
    p.ownedAt = w.owned.size();
    w.owned.push_back(&p);
    watch(w, p);  // it has the key to prove
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &p;
    if (epoll_ctl(w.epoll, EPOLL_CTL_ADD, tcp_descriptor(socketOf(p)), &ev) != 0)
        drop(w, p, REFUSE_NO_MEMORY);
}

// The next peer of a poke list taken whole, once it may be poked again.
Peer* nextTaken(Worker& w, Peer*& taken) {
    Peer* p = taken;
    if (p == nullptr) return nullptr;
    Locked hold(w.lock);
    taken = p->nextPoked;
    p->nextPoked = nullptr;
    p->poked = false;
    return p;
}

void takePokes(Worker& w, BYTE* chunk) {
    uint64_t signals;
    if (read(w.wake, &signals, sizeof signals) < 0) signals = 0;
    Peer* taken = nullptr;
    {
        Locked hold(w.lock);
        taken = w.pokedFirst;
        w.pokedFirst = w.pokedLast = nullptr;
    }
    while (Peer* p = nextTaken(w, taken)) {
        if (!p->registered) {
            adopt(w, *p);
        } else if (!p->closed && p->evict.load()) {
            drop(w, *p, CLOSE_SHORT);
        } else if (!p->closed) {
            watch(w, *p);  // its outbox is full
            serveOrDrop(w, *p, chunk);
        }
        p->users.fetch_sub(1);
    }
}

void onEvent(Worker& w, Peer& p, uint32_t events, BYTE* chunk) {
    if (p.closed) return;
    if ((events & EPOLLOUT) != 0 && p.out.waiting.load(std::memory_order_relaxed))
        outbox_flush(&p.out, &socketOf(p), budget_clock());
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) p.readable = true;
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) p.hungUp = true;
    serveOrDrop(w, p, chunk);
}

void run(void* arg) {
    Worker& w = *static_cast<Worker*>(arg);
    BYTE chunk[READ_BYTES];
    epoll_event events[EVENTS_PER_WAIT];
    while (!w.relay->stopping.load()) {
        int timeout = keepDeadlines(w, chunk);
        int n = epoll_wait(w.epoll, events, EVENTS_PER_WAIT, timeout);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                takePokes(w, chunk);
            } else {
                onEvent(w, *static_cast<Peer*>(events[i].data.ptr), events[i].events, chunk);
            }
        }
    }
    while (!w.owned.empty()) drop(w, *w.owned.back(), CLOSE_STOPPING);
}

}  // namespace

bool worker_start(Worker* w, Relay* relay) {
    w->relay = relay;
    w->epoll = epoll_create1(EPOLL_CLOEXEC);
    w->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    w->lock = mutex_create();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (w->epoll < 0 || w->wake < 0 || w->lock == 0 || epoll_ctl(w->epoll, EPOLL_CTL_ADD, w->wake, &ev) != 0)
        return false;
    w->thread = thread_create(run, w);
    if (w->thread == 0) return false;
    thread_start(w->thread);
    return thread_isRunning(w->thread) != 0;
}

void worker_poke(Peer& peer) {
    Worker& w = *peer.owner;
    bool first = false;
    {
        Locked hold(w.lock);
        if (peer.poked) {
            // Already waiting to be looked at, with a use of its own.
            peer.users.fetch_sub(1);
            return;
        }
        peer.poked = true;
        first = w.pokedFirst == nullptr;
        (first ? w.pokedFirst : w.pokedLast->nextPoked) = &peer;
        w.pokedLast = &peer;
    }
    if (first) worker_wake(&w);
}

void worker_wake(Worker* w) {
    uint64_t one = 1;
    if (write(w->wake, &one, sizeof one) < 0) {
        // Already signalled as far as the counter goes: the worker wakes anyway.
    }
}

void worker_join(Worker* w) {
    if (w->thread != 0) {
        thread_join(w->thread);
        thread_delete(w->thread);
    }
    w->thread = 0;
}

void worker_finish(Worker* w) {
    Peer* taken = w->pokedFirst;
    w->pokedFirst = w->pokedLast = nullptr;
    while (Peer* p = taken) {
        taken = p->nextPoked;
        p->nextPoked = nullptr;
        p->poked = false;
        if (!p->registered && !p->closed) {
            p->closed = true;
            roster_leave(*p, CLOSE_STOPPING);
        }
        p->users.fetch_sub(1);
    }
    if (w->lock != 0) mutex_delete(w->lock);
    if (w->wake >= 0) close(w->wake);
    if (w->epoll >= 0) close(w->epoll);
}
