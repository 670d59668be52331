/* SPDX-License-Identifier: MIT */
// roster.h - who is connected: the roster, the directory by id, the count
// per address and the peers that left; and the relay's log. Every part of
// the relay uses these; they use none of the other parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay.h"

// One line on standard error unless --quiet.
void relay_log(const Relay& relay, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Counts a connection from `address` and returns KEEP, or the refusal: the
// address has its share already, or there is no memory to count it.
Closure roster_admitAddress(Relay& relay, const char* address);
// One connection fewer from `address`.
void roster_leaveAddress(Relay& relay, const std::string& address);
// Gives the peer the next id that is neither 0 nor held by another peer in
// the directory, and makes room for it in the directory, the roster and
// `gone` before any of them shows it, so that a client the server has no
// memory for is refused instead of ending the server; the peer joins the
// roster. Its directory entry stays empty, so that nobody takes a use of
// it, until roster_show fills it. False when there is no memory; nothing
// is left behind then. Called by one thread at a time.
bool roster_makeRoom(Relay& relay, Peer& peer);
void roster_show(Relay& relay, Peer* peer);
// Counts and logs the end of a peer on the roster, takes it off and moves
// it to `gone`. Its owner has already dropped it.
void roster_leave(Peer& peer, Closure why);
// The peer with wire id `id`, with a use the caller must give back, or
// null when no such client is on the roster or it has not proved the key.
Peer* roster_find(Relay& relay, UINT32 id);
// Gives a proven peer a fresh random token for its datagrams and files it
// under that token; false when randomness or memory fail (the client
// then stays on TCP).
bool roster_giveToken(Relay& relay, Peer& peer);
// The peer whose token is `token`, with a use the caller must give back,
// or null.
Peer* roster_findByToken(Relay& relay, uint64_t token);
// Moves the peers in `gone` that nobody uses any more to `ready`; returns
// how many clients are still on the roster or waiting to be released.
size_t roster_takeReleasable(Relay& relay, std::vector<Peer*>* ready);
