// SPDX-License-Identifier: MIT
// Framing a received stream and recycling packages, against a framer
// written by hand with standard containers, a plain copy of the same
// stream, and new/delete.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "mutex.h"
#include "packagepool.h"
#include "packageprocessor.h"
#include "voice_stream.h"

namespace {

constexpr size_t kFrames = 1000000;
constexpr size_t kChunk = 1400;  // one TCP segment's payload on Ethernet

const std::vector<BYTE>& stream() {
    static const std::vector<BYTE> bytes = voiceStream(kFrames, 2026);
    return bytes;
}

// Items are frames, bytes are stream bytes; a framer that lost or invented
// frames has no figure.
void reportStream(benchmark::State& state, size_t framesPerPass) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream().size()));
    if (framesPerPass != kFrames) state.SkipWithError("frame count differs from the stream's");
}

// Each chunk is fed, then every package it completed is taken and given back.
void Processor_Stream(benchmark::State& state) {
    const std::vector<BYTE>& bytes = stream();
    PTR64 pp = pproc_create();
    size_t frames = 0;
    for (auto _ : state) {
        frames = 0;
        forEachChunk(bytes, kChunk, [&](const BYTE* chunk, size_t n) {
            pproc_incoming(pp, chunk, static_cast<UINT32>(n));
            for (PTR64 p; (p = pproc_nextPackage(pp)) != 0; ++frames) pproc_freePackage(pp, p);
        });
    }
    pproc_delete(pp);
    reportStream(state, frames);
}
BENCHMARK(Processor_Stream)->Unit(benchmark::kMillisecond);

// What the locking alone costs: taking and giving back each package locks
// the processor twice, so no framing behind this interface can go faster.
void LockFloor_Stream(benchmark::State& state) {
    PTR64 m = mutex_create();
    for (auto _ : state) {
        for (size_t i = 0; i < kFrames; ++i) {
            mutex_wait(m);
            mutex_release(m);
            mutex_wait(m);
            mutex_release(m);
        }
    }
    mutex_delete(m);
    reportStream(state, kFrames);
}
BENCHMARK(LockFloor_Stream)->Unit(benchmark::kMillisecond);

// The framer a user writes by hand: a growing byte vector, each complete
// frame cut into a vector of its own and queued in a deque.
class NaiveFramer {
public:
    void incoming(const BYTE* chunk, size_t n) {
        pending_.insert(pending_.end(), chunk, chunk + n);
        size_t at = 0;
        while (pending_.size() - at >= 3) {
            size_t total = 3 + (pending_[at + 1] | pending_[at + 2] << 8);
            if (total > pending_.size() - at) break;
            frames_.emplace_back(pending_.begin() + at, pending_.begin() + at + total);
            at += total;
        }
        pending_.erase(pending_.begin(), pending_.begin() + at);
    }

    bool next(std::vector<BYTE>* frame) {
        if (frames_.empty()) return false;
        *frame = std::move(frames_.front());
        frames_.pop_front();
        return true;
    }

private:
    std::vector<BYTE> pending_;
    std::deque<std::vector<BYTE>> frames_;
};

void NaiveFramer_Stream(benchmark::State& state) {
    const std::vector<BYTE>& bytes = stream();
    NaiveFramer framer;
    size_t frames = 0;
    for (auto _ : state) {
        frames = 0;
        forEachChunk(bytes, kChunk, [&](const BYTE* chunk, size_t n) {
            framer.incoming(chunk, n);
            for (std::vector<BYTE> frame; framer.next(&frame); ++frames) {
                benchmark::DoNotOptimize(frame.data());
            }
        });
    }
    reportStream(state, frames);
}
BENCHMARK(NaiveFramer_Stream)->Unit(benchmark::kMillisecond);

// The physical bound: every chunk copied once into a buffer that stays in
// cache, as the recycled packages do.
void Memcpy_Stream(benchmark::State& state) {
    const std::vector<BYTE>& bytes = stream();
    std::vector<BYTE> sink(kChunk);
    for (auto _ : state) {
        forEachChunk(bytes, kChunk, [&](const BYTE* chunk, size_t n) {
            memcpy(sink.data(), chunk, n);
            benchmark::ClobberMemory();
        });
        benchmark::DoNotOptimize(sink.data());
    }
    reportStream(state, kFrames);
}
BENCHMARK(Memcpy_Stream)->Unit(benchmark::kMillisecond);

// A burst of frame-sized requests taken and given back, as a queue of
// received frames does. Items are allocations.
constexpr size_t kBurst = 64;

std::vector<UINT32> burstSizes() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<UINT32> frame(63, 303);
    std::vector<UINT32> sizes(kBurst);
    for (UINT32& size : sizes) size = frame(rng);
    return sizes;
}

void Pool_AllocateFree(benchmark::State& state) {
    std::vector<UINT32> sizes = burstSizes();
    std::vector<Package*> held(kBurst);
    PPool* pool = ppool_create();
    for (auto _ : state) {
        for (size_t i = 0; i < kBurst; ++i) held[i] = ppool_allocate(pool, sizes[i]);
        benchmark::DoNotOptimize(held.data());
        for (Package* pack : held) ppool_free(pool, pack);
    }
    ppool_delete(pool);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}
BENCHMARK(Pool_AllocateFree);

void NewDelete_AllocateFree(benchmark::State& state) {
    std::vector<UINT32> sizes = burstSizes();
    std::vector<BYTE*> held(kBurst);
    for (auto _ : state) {
        for (size_t i = 0; i < kBurst; ++i) held[i] = new BYTE[sizes[i]];
        benchmark::DoNotOptimize(held.data());
        for (BYTE* buffer : held) delete[] buffer;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}
BENCHMARK(NewDelete_AllocateFree);

}  // namespace
