/* SPDX-License-Identifier: MIT */
// voice_stream.h - a seeded byte stream of voice-sized frames.
//
// Shared by the benchmarks and the allocation test so that both push the
// same kind of traffic: frames of random type whose payloads are 60 to 300
// random bytes, laid end to end as they arrive on a connection.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "serverlib.h"

inline std::vector<BYTE> voiceStream(size_t frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> payload(60, 300);
    std::vector<BYTE> stream;
    stream.reserve(frames * 184);
    for (size_t i = 0; i < frames; ++i) {
        int size = payload(rng);
        stream.push_back(static_cast<BYTE>(rng()));
        stream.push_back(static_cast<BYTE>(size));
        stream.push_back(static_cast<BYTE>(size >> 8));
        for (int j = 0; j < size; j += 4) {
            UINT32 word = static_cast<UINT32>(rng());
            for (int k = j; k < size && k < j + 4; ++k, word >>= 8) stream.push_back(static_cast<BYTE>(word));
        }
    }
    return stream;
}

// Hands the stream to `feed` in pieces of at most `chunk` bytes, the way a
// socket read loop would.
template <class Feed>
void forEachChunk(const std::vector<BYTE>& stream, size_t chunk, Feed feed) {
    for (size_t at = 0; at < stream.size(); at += chunk) {
        size_t n = stream.size() - at < chunk ? stream.size() - at : chunk;
        feed(stream.data() + at, n);
    }
}
