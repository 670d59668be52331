/* SPDX-License-Identifier: MIT */
// reference_framer.h - the plainest possible framer, to check a processor
// against, and a drain that reads a processor's queue in the same shape.
//
// A frame is a 3-byte header (type, UINT16 LE payload size) and its
// payload. Frames of up to kLargestFrame bytes are cut in stream order;
// longer ones fit no package and are skipped whole; a trailing incomplete
// frame is not a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "package.h"
#include "packageprocessor.h"

namespace reference {

constexpr size_t kLargestFrame = 32768;

// One frame, header included, byte for byte.
using Frame = std::vector<uint8_t>;

inline std::vector<Frame> cutFrames(const uint8_t* stream, size_t n) {
    std::vector<Frame> frames;
    size_t at = 0;
    while (n - at >= 3) {
        size_t total = 3 + (stream[at + 1] | size_t{stream[at + 2]} << 8);
        if (total > n - at) break;
        if (total <= kLargestFrame) frames.emplace_back(stream + at, stream + at + total);
        at += total;
    }
    return frames;
}

// Takes every queued package, appends its frame to `out` and gives it back.
inline void drainFrames(PTR64 pp, std::vector<Frame>* out) {
    while (PTR64 pack = pproc_nextPackage(pp)) {
        Frame frame(3 + package_getLength(pack));
        UINT32 length = 0;
        package_getFrame(pack, frame.data(), &length);
        frame.resize(length);
        out->push_back(std::move(frame));
        pproc_freePackage(pp, pack);
    }
}

}  // namespace reference
