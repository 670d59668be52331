/* SPDX-License-Identifier: MIT */
// worker.h - the relaying threads: each owns many peers, waits on their
// sockets with epoll, relays their packages and keeps their deadlines.
#pragma once

#include "relay.h"

// What a package made the server do, counted against its sender's budgets.
struct Cost {
    UINT32 frames;   // composed for destinations, whether they took them or not
    uint64_t bytes;  // of those frames
};

// Relays the decrypted audio package `p` of `source` to its destinations: by
// datagram to those whose datagram address is known, to the others'
// outboxes. `proc` lends the packages to compose with and must be the
// calling thread's; `readMicros` is when the package arrived. Counts what
// it relayed and dropped.
Cost worker_relayAudio(Peer& source, PTR64 proc, PTR64 p, uint64_t readMicros);
// Starts a worker's thread; false when it cannot have one.
bool worker_start(Worker* w, Relay* relay);
// Asks the owner to look at `peer` (a new peer, an eviction, a full
// outbox). The caller must hold a use of the peer, which passes on, or is
// given back when the peer is already waiting to be looked at.
void worker_poke(Peer& peer);
// Wakes a worker so that it sees `stopping`.
void worker_wake(Worker* w);
// Waits for the thread to end (after `stopping` and a wake).
void worker_join(Worker* w);
// Once no worker runs: drops the pokes it did not take and closes its waits.
void worker_finish(Worker* w);
