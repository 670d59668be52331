// SPDX-License-Identifier: MIT
// The input is a little program that builds a byte stream and decides where
// it is cut into chunks and when the queue is drained. The processor's
// packages must be exactly the frames the reference framer cuts from the
// whole stream; anything else aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package.h"
#include "packageprocessor.h"
#include "support/reference_framer.h"

namespace {

// Keeps one input's work bounded whatever the program asks for.
constexpr size_t kStreamLimit = 1 << 18;

struct Reader {
    const uint8_t* at;
    const uint8_t* end;

    bool empty() const { return at == end; }
    uint8_t byte() { return at != end ? *at++ : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

// Payload bytes that count up from any starting value, so a frame's bytes
// misplaced into another show.
const std::vector<uint8_t>& counting() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(0x10000 + 0x100);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
        return b;
    }();
    return bytes;
}

enum Op : uint8_t {
    kLiteral,  // n, then n bytes copied into the stream
    kFill,     // count (16 bits), value: count bytes of one value
    kFrame,    // type, size (16 bits): a whole frame with a counting payload
    kCut,      // the chunk so far goes to the processor
    kDrain,    // the queue is emptied into the result
    kSoil,     // size (16 bits): the host takes a package, dirties it and gives it back
    kOpCount
};

struct Run {
    PTR64 pp = pproc_create();
    std::vector<uint8_t> stream;
    size_t fed = 0;
    std::vector<reference::Frame> got;

    void cut() {
        pproc_incoming(pp, stream.data() + fed, static_cast<UINT32>(stream.size() - fed));
        fed = stream.size();
    }
    void append(size_t n, uint8_t value) { stream.insert(stream.end(), std::min(n, room()), value); }
    size_t room() const { return kStreamLimit - stream.size(); }
};

void step(Reader& in, Run& run) {
    switch (in.byte() % kOpCount) {
        case kLiteral: {
            size_t n = std::min<size_t>(in.byte(), in.end - in.at);
            n = std::min(n, run.room());
            run.stream.insert(run.stream.end(), in.at, in.at + n);
            in.at += n;
            break;
        }
        case kFill: {
            uint16_t count = in.word();
            run.append(count, in.byte());
            break;
        }
        case kFrame: {
            uint8_t type = in.byte();
            uint16_t size = in.word();
            if (run.room() < 3u + size) break;
            run.stream.insert(run.stream.end(),
                              {type, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)});
            const uint8_t* payload = counting().data() + type;
            run.stream.insert(run.stream.end(), payload, payload + size);
            break;
        }
        case kCut:
            run.cut();
            break;
        case kDrain:
            reference::drainFrames(run.pp, &run.got);
            break;
        case kSoil: {
            // Frames cut later may land in this package: none of its old
            // bytes or its mark may show through.
            Package* pack = reinterpret_cast<Package*>(pproc_allocPackage(run.pp, in.word()));
            memset(pack->data, 0xee, pack->allocated);
            memset(pack->encrypted, 0xdd, pack->allocated);
            pack->is_encrypted = true;
            pproc_freePackage(run.pp, reinterpret_cast<PTR64>(pack));
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, data + size};
    Run run;
    while (!in.empty()) step(in, run);
    run.cut();
    reference::drainFrames(run.pp, &run.got);
    std::vector<reference::Frame> expected = reference::cutFrames(run.stream.data(), run.stream.size());
    if (run.got != expected) {
        size_t first = std::mismatch(run.got.begin(), run.got.end(), expected.begin(), expected.end()).first -
                       run.got.begin();
        fprintf(stderr, "processor gave %zu frames, reference cut %zu from %zu bytes; frame %zu differs\n",
                run.got.size(), expected.size(), run.stream.size(), first);
        abort();
    }
    pproc_delete(run.pp);
    return 0;
}
