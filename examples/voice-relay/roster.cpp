// SPDX-License-Identifier: MIT
// roster.cpp - who is connected: the roster (the Server record's client
// list), the directory that finds a peer by id, the count per address and
// the peers that left, each under its lock; and the log every part writes.
#include "roster.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "locked.h"
#include "tcp.h"

const char* const CLOSURE_NAMES[CLOSURE_KINDS] = {
    "left",     "broken",      "stalled",       "no_key",    "slow_frame", "short_of_descriptors",
    "stopping", "address_cap", "no_descriptor", "no_memory",
};

const char* const VOICE_DROP_NAMES[VOICE_DROP_KINDS] = {
    "truncated", "misframed", "unpackaged", "unknown_token", "wrong_address", "undecrypted", "stale", "over_budget",
};

namespace {

DirectoryShard& shardOf(Relay& relay, UINT32 id) { return relay.directory[id % DIRECTORY_SHARDS]; }
DirectoryShard& tokenShard(Relay& relay, uint64_t token) { return relay.directory[token % DIRECTORY_SHARDS]; }

bool randomToken(uint64_t* token) {
    ssize_t n;
    do n = getrandom(token, sizeof *token, 0);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof *token);
}

}  // namespace

Closure roster_admitAddress(Relay& relay, const char* address) {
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

bool roster_makeRoom(Relay& relay, Peer& peer) {
    try {
        // Past 2^32 joins the ids wrap: one still held is passed over, as
        // is 0, the server's own source in an outbox.
        for (bool filed = false; !filed;) {
            peer.id = relay.nextId++;
            if (peer.id == 0) continue;
            DirectoryShard& shard = shardOf(relay, peer.id);
            Locked hold(shard.lock);
            filed = shard.byId.insert(peer.id, nullptr);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        Locked hold(relay.roster);
        // Every peer on the roster moves to `gone` once (roster_leave).
        relay_roomFor(relay.gone, relay.server->clients.size() + relay.gone.size() + 1);
        if (relay.server->clients.append(peer.client)) {
            relay.counts.clients.store(relay.server->clients.size(), std::memory_order_relaxed);
            return true;
        }
    } catch (const std::bad_alloc&) {
        // As when the roster cannot grow: the entry made above goes again.
    }
    DirectoryShard& shard = shardOf(relay, peer.id);
    Locked hold(shard.lock);
    shard.byId.erase(peer.id);
    return false;
}

void roster_show(Relay& relay, Peer* peer) {
    DirectoryShard& shard = shardOf(relay, peer->id);
    Locked hold(shard.lock);
    *shard.byId.find(peer->id) = peer;
}

size_t roster_takeReleasable(Relay& relay, std::vector<Peer*>* ready) {
    Locked hold(relay.roster);
    auto& gone = relay.gone;
    try {
        for (size_t i = 0; i < gone.size();) {
            if (gone[i]->users.load() == 0) {
                ready->push_back(gone[i]);
                gone[i] = gone.back();
                gone.pop_back();
            } else {
                ++i;
            }
        }
    } catch (const std::bad_alloc&) {
        // The rest wait for a later round, when there may be memory.
    }
    return relay.server->clients.size() + gone.size();
}

void relay_log(const Relay& relay, const char* format, ...) {
    if (relay.settings->quiet) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "voice-relay server: %s\n", line);
}

void roster_leaveAddress(Relay& relay, const std::string& address) {
    Locked hold(relay.roster);
    auto it = relay.perAddress.find(address);
    if (it != relay.perAddress.end() && --it->second == 0) relay.perAddress.erase(it);
}

void roster_leave(Peer& peer, Closure why) {
    Relay& relay = *peer.relay;
    relay.counts.closures[why].fetch_add(1);
    const char* kind = why == CLOSE_LEFT ? "disconnect" : why == CLOSE_STALLED ? "stall" : "close";
    relay_log(relay, "%s %u: %s", kind, peer.id, CLOSURE_NAMES[why]);
    // The client learns at once; the descriptor closes on release.
    tcp_shutdown(*peer.client->socketTcp);
    roster_leaveAddress(relay, peer.address);
    // Out of the directory before it is in `gone`: once there, nobody can
    // take a new use of it.
    {
        DirectoryShard& shard = shardOf(relay, peer.id);
        Locked hold(shard.lock);
        shard.byId.erase(peer.id);
    }
    if (uint64_t token = peer.token.load()) {
        DirectoryShard& shard = tokenShard(relay, token);
        Locked hold(shard.lock);
        shard.byToken.erase(token);
    }
    Locked hold(relay.roster);
    INT32 at = relay.server->clients.exists(peer.client);
    if (at >= 0) relay.server->clients.removeAt(static_cast<UINT32>(at));
    relay.counts.clients.store(relay.server->clients.size(), std::memory_order_relaxed);
    relay.gone.push_back(&peer);  // within the room made at its join
}

Peer* roster_find(Relay& relay, UINT32 id) {
    DirectoryShard& shard = shardOf(relay, id);
    Locked hold(shard.lock);
    Peer** filed = shard.byId.find(id);
    Peer* peer = filed == nullptr ? nullptr : *filed;
    if (peer != nullptr && !peer->proven.load(std::memory_order_relaxed)) peer = nullptr;
    if (peer != nullptr) peer->users.fetch_add(1);
    return peer;
}

bool roster_giveToken(Relay& relay, Peer& peer) {
    uint64_t token = 0;
    // 0 means none; a token already given is drawn again.
    for (bool taken = true; taken;) {
        if (!randomToken(&token)) return false;
        if (token == 0) continue;
        DirectoryShard& shard = tokenShard(relay, token);
        try {
            Locked hold(shard.lock);
            taken = !shard.byToken.insert(token, &peer);
            if (!taken) peer.token.store(token);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

Peer* roster_findByToken(Relay& relay, uint64_t token) {
    DirectoryShard& shard = tokenShard(relay, token);
    Locked hold(shard.lock);
    Peer** filed = shard.byToken.find(token);
    if (filed == nullptr) return nullptr;
    (*filed)->users.fetch_add(1);
    return *filed;
}
