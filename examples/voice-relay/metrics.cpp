// SPDX-License-Identifier: MIT
// metrics.cpp - a minimal HTTP responder: one thread, one request per
// connection, the same page for any path.
#include "metrics.h"

#include <serverlib/thread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "relay.h"
#include "tcp.h"

struct Metrics {
    Relay* relay;
    PTR64 listener;
    PTR64 thread;
    std::atomic<bool> stopping{false};
};

namespace {

// A request is read for at most this long, so a silent client cannot hold the thread.
constexpr int REQUEST_SECONDS = 2;
constexpr size_t REQUEST_BYTES = 4096;

void line(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void line(std::string* out, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    *out += text;
    *out += '\n';
}

void counter(std::string* out, const char* name, const char* help, uint64_t value) {
    line(out, "# HELP %s %s", name, help);
    line(out, "# TYPE %s counter", name);
    line(out, "%s %llu", name, static_cast<unsigned long long>(value));
}

void histogram(std::string* out, const Counters& c) {
    const char* name = "voice_relay_relay_seconds";
    line(out, "# HELP %s Time from reading an audio package to handing its last frame to a socket.", name);
    line(out, "# TYPE %s histogram", name);
    uint64_t seen = 0;
    for (size_t i = 0; i < LATENCY_BUCKETS; ++i) {
        seen += c.latency[i].load();
        if (i + 1 < LATENCY_BUCKETS) {
            line(out, "%s_bucket{le=\"%g\"} %llu", name, LATENCY_BOUNDS[i] / 1e6,
                 static_cast<unsigned long long>(seen));
        } else {
            line(out, "%s_bucket{le=\"+Inf\"} %llu", name, static_cast<unsigned long long>(seen));
        }
    }
    line(out, "%s_sum %.6f", name, static_cast<double>(c.latencyMicros.load()) / 1e6);
    line(out, "%s_count %llu", name, static_cast<unsigned long long>(seen));
}

bool wholeRequest(const char* text, size_t length) {
    return length >= REQUEST_BYTES || (length >= 4 && std::strstr(text, "\r\n\r\n") != nullptr) ||
           (length >= 2 && std::strstr(text, "\n\n") != nullptr);
}

void answer(Metrics& m, PTR64 conn) {
    const Socket& sock = *record<Socket>(conn);
    timeval limit{REQUEST_SECONDS, 0};
    setsockopt(tcp_descriptor(sock), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char request[REQUEST_BYTES + 1];
    size_t length = 0;
    while (!wholeRequest(request, length)) {
        INT32 n = sock_receive(conn, reinterpret_cast<BYTE*>(request + length), REQUEST_BYTES - length);
        if (n <= 0) return;
        length += static_cast<size_t>(n);
        request[length] = '\0';
    }
    std::string body = metrics_render(*m.relay);
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (wire_sendAll(conn, reinterpret_cast<const BYTE*>(head.data()), static_cast<UINT32>(head.size())))
        wire_sendAll(conn, reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT32>(body.size()));
}

void serve(void* arg) {
    Metrics& m = *static_cast<Metrics*>(arg);
    while (!m.stopping.load()) {
        PTR64 conn = sock_accept(m.listener);
        if (conn == 0) {
            thread_sleep(10);
            continue;
        }
        if (tcp_descriptor(*record<Socket>(conn)) >= 0 && !m.stopping.load()) {
            answer(m, conn);
        } else if (!m.stopping.load()) {
            thread_sleep(10);  // out of descriptors for the moment
        }
        wire_closeSocket(conn);
    }
}

}  // namespace

std::string metrics_render(Relay& relay) {
    const Counters& c = relay.counts;
    std::string out;
    line(&out, "# HELP voice_relay_clients Clients connected now.");
    line(&out, "# TYPE voice_relay_clients gauge");
    line(&out, "voice_relay_clients %u", relay_clients(relay));
    counter(&out, "voice_relay_relayed_total", "Audio frames handed to destinations.", c.relayed.load());
    counter(&out, "voice_relay_dropped_total", "Frames a destination's full outbox could not take.",
            c.dropped.load());
    counter(&out, "voice_relay_undecrypted_total", "Audio packages whose payload did not decrypt.",
            c.undecrypted.load());
    counter(&out, "voice_relay_stalled_total", "Clients closed for not reading.",
            c.closures[CLOSE_STALLED].load());
    line(&out, "# HELP voice_relay_closed_total Connections ended or refused by the server, by reason.");
    line(&out, "# TYPE voice_relay_closed_total counter");
    for (unsigned k = 0; k < CLOSURE_KINDS; ++k)
        line(&out, "voice_relay_closed_total{reason=\"%s\"} %llu", CLOSURE_NAMES[k],
             static_cast<unsigned long long>(c.closures[k].load()));
    histogram(&out, c);
    return out;
}

Metrics* metrics_start(Relay* relay) {
    const Settings& s = *relay->settings;
    PTR64 listener = sock_create(PROTOCOL_TCP);
    if (listener == 0) {
        std::fprintf(stderr, "voice-relay server: cannot open the metrics socket: out of memory\n");
        return nullptr;
    }
    errno = 0;
    if (tcp_descriptor(*record<Socket>(listener)) < 0 || !tcp_setReuseAddress(*record<Socket>(listener)) ||
        sock_listen(listener, s.metricsHost.c_str(), s.metricsPort) != SOCKRESULT_OK) {
        const char* why = errno != 0 ? std::strerror(errno) : "the address does not resolve";
        std::fprintf(stderr, "voice-relay server: cannot serve metrics on %s port %u: %s\n", s.metricsHost.c_str(),
                     s.metricsPort, why);
        wire_closeSocket(listener);
        return nullptr;
    }
    Metrics* m = new Metrics{relay, listener, 0};
    m->thread = thread_create(serve, m);
    if (m->thread == 0) {
        std::fprintf(stderr, "voice-relay server: cannot start the metrics thread\n");
        wire_closeSocket(listener);
        delete m;
        return nullptr;
    }
    thread_start(m->thread);
    return m;
}

void metrics_stop(Metrics* m) {
    if (m == nullptr) return;
    m->stopping.store(true);
    tcp_shutdown(*record<Socket>(m->listener));
    thread_join(m->thread);
    thread_delete(m->thread);
    wire_closeSocket(m->listener);
    delete m;
}
