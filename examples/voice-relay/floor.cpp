// SPDX-License-Identifier: MIT
// floor.cpp - the floor under the relay's cost per frame: a plain send of
// the same bytes on loopback, measured in the process's own threads.
#include "floor.h"

#include <serverlib/packageprocessor.h>
#include <serverlib/thread.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "tcp.h"
#include "wire.h"

namespace {

struct Drain {
    PTR64 sock;
    UINT32 answerEvery;  // bytes after which the reader answers with one byte; 0: never
    std::atomic<uint64_t> cpuNanos{0};
};

uint64_t threadNanos() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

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

// One connection's worth: back to back, or each frame answered before the next.
bool measure(const BYTE* frame, UINT32 length, UINT32 frames, bool answered, bool noDelay, Cost* cost) {
    PTR64 listener = sock_create(PROTOCOL_TCP);
    PTR64 sender = sock_create(PROTOCOL_TCP);
    bool ok = listener != 0 && sender != 0 && sock_listen(listener, "127.0.0.1", 0) == SOCKRESULT_OK &&
              sock_connect(sender, "127.0.0.1", tcp_localPort(*record<Socket>(listener))) == SOCKRESULT_OK;
    Drain d{ok ? sock_accept(listener) : 0, answered ? length : 0};
    PTR64 reader = d.sock != 0 ? thread_create(drain, &d) : 0;
    if (reader != 0) {
        tcp_setNoDelay(*record<Socket>(sender), noDelay);
        tcp_setNoDelay(*record<Socket>(d.sock), noDelay);
        thread_start(reader);
        BYTE answer;
        uint64_t start = threadNanos();
        for (UINT32 i = 0; i < frames && ok; ++i)
            ok = wire_sendAll(sender, frame, length) && (!answered || sock_receive(sender, &answer, 1) == 1);
        uint64_t sendNanos = threadNanos() - start;
        sock_disconnect(sender);
        thread_join(reader);
        thread_delete(reader);
        *cost = Cost{static_cast<double>(sendNanos) / frames / 1000,
                     static_cast<double>(sendNanos + d.cpuNanos.load()) / frames / 1000};
    }
    if (d.sock != 0) wire_closeSocket(d.sock);
    if (sender != 0) sock_delete(sender);
    if (listener != 0) wire_closeSocket(listener);
    return ok && reader != 0;
}

}  // namespace

int floor_run(const Settings& s) {
    BYTE frame[MAX_FRAME];
    UINT32 length = relayedFrame(frame);
    Cost streamed{}, answered{};
    if (length == 0 || !measure(frame, length, s.frames, false, !s.coalesce, &streamed) ||
        !measure(frame, length, s.frames / 10 + 1, true, !s.coalesce, &answered)) {
        std::fprintf(stderr, "voice-relay floor: cannot make a loopback connection and its reader\n");
        return 2;
    }
    std::printf(
        "voice-relay floor: frames of %u bytes on loopback, CPU per send: back to back %.2f us "
        "(%.2f us with the reader's), each answered before the next %.2f us (%.2f us)\n",
        length, streamed.send, streamed.both, answered.send, answered.both);
    return 0;
}
