/* SPDX-License-Identifier: MIT */
// peermap.h - a map from a peer's id or token to the peer, for the
// directory's shards: one array probed in a line, so that a lookup, which
// every relayed frame makes, reads a slot or two of one cache line where a
// node-based map follows three pointers. The caller locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct Peer;

template <typename Key>
class PeerMap {
public:
    // Where the peer filed under `key` is kept (the peer may be null: room
    // made, nobody shown yet), or null when the key is not there.
    Peer** find(Key key) {
        size_t i = locate(key);
        return i == NONE ? nullptr : &slots_[i].value;
    }
    // Files `value` under `key`; false, changing nothing, when the key is
    // there already. Throws std::bad_alloc when it must grow and cannot.
    bool insert(Key key, Peer* value) {
        if (find(key) != nullptr) return false;
        // At most three quarters full, so that a probe ends soon.
        if ((count_ + 1) * 4 > slots_.size() * 3) grow();
        place(key, value);
        ++count_;
        return true;
    }
    // Takes `key` out; false when it was not there.
    bool erase(Key key) {
        size_t hole = locate(key);
        if (hole == NONE) return false;
        // Moves back each later key of the run that may fill the hole
        // (whose home is not between the hole and it), so that no probe
        // stops at the hole before reaching its key.
        for (size_t i = next(hole); slots_[i].used; i = next(i)) {
            size_t h = home(slots_[i].key);
            bool stays = hole < i ? hole < h && h <= i : hole < h || h <= i;
            if (stays) continue;
            slots_[hole] = slots_[i];
            hole = i;
        }
        slots_[hole] = Slot{};
        --count_;
        return true;
    }
    template <typename F>
    void forEach(F visit) const {
        for (const Slot& s : slots_)
            if (s.used) visit(s.key, s.value);
    }

private:
    struct Slot {
        Key key{};
        bool used = false;
        Peer* value = nullptr;
    };

    static constexpr size_t NONE = SIZE_MAX;

    size_t locate(Key key) const {
        if (slots_.empty()) return NONE;
        for (size_t i = home(key);; i = next(i)) {
            if (!slots_[i].used) return NONE;
            if (slots_[i].key == key) return i;
        }
    }
    // Fibonacci hashing: ids come in steps of the shard count and tokens at
    // random; the product's top bits spread both over the table.
    size_t home(Key key) const {
        return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15u) >> (64 - bits_));
    }
    size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
    void place(Key key, Peer* value) {
        size_t i = home(key);
        while (slots_[i].used) i = next(i);
        slots_[i] = Slot{key, true, value};
    }
    void grow() {
        std::vector<Slot> slots(slots_.empty() ? 16 : 2 * slots_.size());  // may throw: nothing changed yet
        slots.swap(slots_);
        bits_ = 0;
        while ((size_t{1} << bits_) < slots_.size()) ++bits_;
        for (const Slot& s : slots)
            if (s.used) place(s.key, s.value);
    }

    std::vector<Slot> slots_;  // a power of two of them, or none
    unsigned bits_ = 0;        // log2 of their number
    size_t count_ = 0;
};
